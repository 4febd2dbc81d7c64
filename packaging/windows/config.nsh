; config.json: written once from the settings (the server's format, see README "Configuration"),
; and its port read back for the firewall rule.

; $R1: $R0 as the inside of a JSON text. A Windows path is full of backslashes, and a token
; may hold quotes.
Function json_escape
  StrCpy $R1 ""
  StrCpy $R2 0
  ${Do}
    StrCpy $R3 $R0 1 $R2
    ${If} $R3 == ""
      ${Break}
    ${ElseIf} $R3 == "\"
      StrCpy $R3 "\\"
    ${ElseIf} $R3 == '"'
      StrCpy $R3 '\"'
    ${ElseIf} $R3 == "$\t"
      StrCpy $R3 "\t"
    ${EndIf}
    StrCpy $R1 "$R1$R3"
    IntOp $R2 $R2 + 1
  ${Loop}
FunctionEnd

Function write_config
  StrCpy $R0 $upload_root
  Call json_escape
  StrCpy $R7 '{$\r$\n  "upload_root": "$R1",$\r$\n  "port": $port'
  ${If} $token != ""
    StrCpy $R0 $token
    Call json_escape
    StrCpy $R7 '$R7,$\r$\n  "upload_token": "$R1"'
  ${EndIf}
  ${If} $tls_cert != ""
    StrCpy $R0 $tls_cert
    Call json_escape
    StrCpy $R7 '$R7,$\r$\n  "tls_cert_file": "$R1"'
    StrCpy $R0 $tls_key
    Call json_escape
    StrCpy $R7 '$R7,$\r$\n  "tls_key_file": "$R1"'
  ${EndIf}
  StrCpy $R7 '$R7$\r$\n}$\r$\n'

  ; FileWrite would write the ANSI code page, which cannot hold every folder name; the server
  ; reads UTF-8.
  System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w R7, i -1, p 0, i 0, p 0, p 0) i .R1'
  System::Alloc $R1
  Pop $R2
  System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w R7, i -1, p R2, i R1, p 0, p 0) i .R1'
  IntOp $R1 $R1 - 1  ; without the terminating zero
  ClearErrors
  FileOpen $R6 "$INSTDIR\config.json" w
  ${If} ${Errors}
    System::Free $R2
    MessageBox MB_ICONSTOP|MB_OK "$INSTDIR\config.json cannot be written." /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
  System::Call 'kernel32::WriteFile(p R6, p R2, i R1, *i .R3, p 0) i .R4'
  FileClose $R6
  System::Free $R2
  DetailPrint "Wrote $INSTDIR\config.json (port $port, upload root $upload_root)"
FunctionEnd

; $port: the number after "port" in config.json, or the server's default when it names none.
; Enough of JSON for the file this installer writes and for hand edits of the port.
Function port_from_config
  StrCpy $port ${DEFAULT_PORT}
  ClearErrors
  FileOpen $R6 "$INSTDIR\config.json" r
  ${If} ${Errors}
    Return
  ${EndIf}
  ${Do}
    FileRead $R6 $R0
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    StrCpy $R1 '"port"'
    Call find_text
    ${If} $R2 = 1
      IntOp $R4 $R4 + 6
      StrCpy $3 ""
      ${Do}
        StrCpy $2 $R0 1 $R4
        ${If} $2 S>= "0"
        ${AndIf} $2 S<= "9"
          StrCpy $3 "$3$2"
        ${ElseIf} $3 != ""
        ${OrIf} $2 == ""
          ${Break}
        ${ElseIf} $2 != " "
        ${AndIf} $2 != ":"
        ${AndIf} $2 != '"'
        ${AndIf} $2 != "$\t"
          ${Break}
        ${EndIf}
        IntOp $R4 $R4 + 1
      ${Loop}
      ${If} $3 != ""
        StrCpy $port $3
      ${EndIf}
      ${Break}
    ${EndIf}
  ${Loop}
  FileClose $R6
FunctionEnd
