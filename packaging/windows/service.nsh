; The service Mirrovane through sc.exe, as an administrator would run it, and the program file
; it runs. Wine's sc accepts `sc failure` and stores nothing; its netsh accepts the firewall
; rule and does nothing with it.

Var wanted_state
Var in_state

!macro SERVICE_FUNCTIONS un
; $in_state: 1 once `sc query` shows $wanted_state, 0 when it shows STOPPED instead (a start
; that failed) or after 30 s (the server's stop takes at most 15 s). `sc stop` and `sc start`
; return while the state is still pending. The time is the clock's: one `sc query` under wine
; takes most of a second.
Function ${un}wait_for_state
  StrCpy $in_state 0
  System::Call 'kernel32::GetTickCount64() l .R7'
  System::Int64Op $R7 + 30000
  Pop $R7
  ${Do}
    nsExec::ExecToStack '"$SYSDIR\sc.exe" query ${SERVICE}'
    Pop $R8
    Pop $R0
    StrCpy $R1 " $wanted_state"
    Call ${un}find_text
    ${If} $R2 = 1
      StrCpy $in_state 1
      ${Break}
    ${EndIf}
    StrCpy $R1 " STOPPED"
    Call ${un}find_text
    ${If} $R2 = 1
      ${Break}
    ${EndIf}
    System::Call 'kernel32::GetTickCount64() l .R8'
    System::Int64Op $R8 > $R7
    Pop $R8
    ${If} $R8 = 1
      ${Break}
    ${EndIf}
    Sleep 200
  ${Loop}
FunctionEnd

; $R2: 1 when $R0 holds $R1, else 0.
Function ${un}find_text
  StrLen $R3 $R1
  StrCpy $R4 0
  StrCpy $R2 0
  ${Do}
    StrCpy $R5 $R0 $R3 $R4
    ${If} $R5 == $R1
      StrCpy $R2 1
      ${Break}
    ${ElseIf} $R5 == ""
      ${Break}
    ${EndIf}
    IntOp $R4 $R4 + 1
  ${Loop}
FunctionEnd

; Stops a registered service and waits for STOPPED, so that its program can be replaced or
; removed; $0 is 1 when the service is registered.
Function ${un}stop_service
  nsExec::ExecToStack '"$SYSDIR\sc.exe" query ${SERVICE}'
  Pop $0
  Pop $1
  ${If} $0 != 0
    StrCpy $0 0
    Return
  ${EndIf}
  DetailPrint "Stopping the service ${SERVICE}"
  nsExec::ExecToLog '"$SYSDIR\sc.exe" stop ${SERVICE}'
  Pop $1
  StrCpy $wanted_state STOPPED
  Call ${un}wait_for_state
  ${If} $in_state = 0
    DetailPrint "The service ${SERVICE} did not stop within 30 s"
  ${EndIf}
  StrCpy $0 1
FunctionEnd

; The process may still be ending for a moment after the service reports STOPPED, holding its
; file open: try for 10 s.
Function ${un}remove_program
  ${For} $R9 1 50
    Delete "$INSTDIR\mirrovane_server.exe"
    ${IfNot} ${FileExists} "$INSTDIR\mirrovane_server.exe"
      ${Break}
    ${EndIf}
    Sleep 200
  ${Next}
FunctionEnd
!macroend
!insertmacro SERVICE_FUNCTIONS ""
!insertmacro SERVICE_FUNCTIONS "un."

; The new program is written whole beside the old one before the old one goes: a disk that
; fills, or a write that fails, leaves the installed program as it was.
Function install_program
  Delete "$INSTDIR\mirrovane_server.exe.new"
  ClearErrors
  File "/oname=mirrovane_server.exe.new" "${SERVER_EXE}"
  ${If} ${Errors}
    Delete "$INSTDIR\mirrovane_server.exe.new"
    MessageBox MB_ICONSTOP|MB_OK "$INSTDIR\mirrovane_server.exe cannot be written." /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
  Call remove_program
  ClearErrors
  Rename "$INSTDIR\mirrovane_server.exe.new" "$INSTDIR\mirrovane_server.exe"
  ${If} ${Errors}
    MessageBox MB_ICONSTOP|MB_OK "$INSTDIR\mirrovane_server.exe cannot be replaced." /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
FunctionEnd

; A first install creates the service; an upgrade keeps its registration, which already names
; this folder. The quotes keep a path with spaces (Program Files) from being taken as a
; program and its arguments.
Function register_service
  nsExec::ExecToStack '"$SYSDIR\sc.exe" query ${SERVICE}'
  Pop $0
  Pop $1
  ${If} $0 != 0
    nsExec::ExecToLog '"$SYSDIR\sc.exe" create ${SERVICE} binPath= "\"$INSTDIR\mirrovane_server.exe\"" start= auto DisplayName= "Mirrovane photo server"'
    Pop $0
    ${If} $0 != 0
      MessageBox MB_ICONSTOP|MB_OK "The service ${SERVICE} could not be created (sc create: $0)." /SD IDOK
      SetErrorLevel 4
      Quit
    ${EndIf}
  ${EndIf}
  nsExec::ExecToLog '"$SYSDIR\sc.exe" description ${SERVICE} "Receives photographs from field devices over HTTP."'
  Pop $0
  ; Restart 5 s after a first failure, 30 s after a second, 60 s after any later one; the count
  ; starts afresh after a day without one.
  nsExec::ExecToLog '"$SYSDIR\sc.exe" failure ${SERVICE} reset= 86400 actions= restart/5000/restart/30000/restart/60000'
  Pop $0
FunctionEnd

; The rule follows the port config.json names each time the installer runs, so an upgrade
; after the port was changed by hand opens the new one.
Function open_firewall
  Call port_from_config
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name=${FIREWALL_RULE}'
  Pop $0
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall add rule name=${FIREWALL_RULE} dir=in action=allow protocol=TCP localport=$port'
  Pop $0
FunctionEnd

Function start_service
  DetailPrint "Starting the service ${SERVICE}"
  nsExec::ExecToLog '"$SYSDIR\sc.exe" start ${SERVICE}'
  Pop $0
  StrCpy $wanted_state RUNNING
  Call wait_for_state
  ${If} $in_state = 0
    MessageBox MB_ICONEXCLAMATION|MB_OK "The service ${SERVICE} did not start; see $INSTDIR\startup-error.log and $INSTDIR\logs." /SD IDOK
    SetErrorLevel 5
  ${EndIf}
FunctionEnd
