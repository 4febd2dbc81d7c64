; The Windows installer: mirrovane_server.exe as the automatic service Mirrovane, its config.json
; written from the settings page or the command line (never over an existing one), a firewall
; rule for its port, and Uninstall.exe listed under Programs and Features.
;
;   makensis -DVERSION=0.1.0 -DSERVER_EXE=mirrovane_server.exe -DOUTFILE=Mirrovane-0.1.0-Setup.exe mirrovane.nsi
;
; scripts/package.sh builds it from the cross build. Silent install:
;   Mirrovane-0.1.0-Setup.exe /S /PORT=5001 /UPLOADROOT=D:\photos [/TOKEN=...]
;     [/TLSCERT=C:\certs\chain.pem /TLSKEY=C:\certs\key.pem] [/D=C:\Mirrovane]

!ifndef VERSION | SERVER_EXE | OUTFILE
  !error "define VERSION, SERVER_EXE and OUTFILE (see the header)"
!endif

Unicode true
; A 32-bit installer would also see the 32-bit registry and Program Files; on a 64-bit-only
; Wine it does not run at all.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!define SERVICE Mirrovane
!define FIREWALL_RULE Mirrovane
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Mirrovane"
!define DEFAULT_PORT 5001
!define DEFAULT_UPLOAD_ROOT photos

Name "Mirrovane ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Mirrovane"
; An upgrade goes where the installed version is, whatever folder it was given.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" InstallLocation
VIProductVersion "${VERSION}.0"
VIAddVersionKey ProductName "Mirrovane"
VIAddVersionKey ProductVersion "${VERSION}"
VIAddVersionKey FileVersion "${VERSION}"
VIAddVersionKey CompanyName "Mirrovane"
VIAddVersionKey FileDescription "Mirrovane photo server setup"
VIAddVersionKey LegalCopyright "Mirrovane"

!include MUI2.nsh
!include nsDialogs.nsh
!include LogicLib.nsh
!include FileFunc.nsh

Var port
Var upload_root
Var token
Var tls_cert
Var tls_key
Var port_field
Var upload_root_field
Var token_field
Var tls_cert_field
Var tls_key_field

!insertmacro MUI_PAGE_DIRECTORY
Page custom settings_page settings_page_leave
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE English

!include service.nsh
!include config.nsh

Function .onInit
  ${GetParameters} $0
  StrCpy $port ${DEFAULT_PORT}
  StrCpy $upload_root ${DEFAULT_UPLOAD_ROOT}
  StrCpy $token ""
  StrCpy $tls_cert ""
  StrCpy $tls_key ""
  ClearErrors
  ${GetOptions} $0 "/PORT=" $1
  ${IfNot} ${Errors}
    StrCpy $port $1
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/UPLOADROOT=" $1
  ${IfNot} ${Errors}
    StrCpy $upload_root $1
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/TOKEN=" $1
  ${IfNot} ${Errors}
    StrCpy $token $1
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/TLSCERT=" $1
  ${IfNot} ${Errors}
    StrCpy $tls_cert $1
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/TLSKEY=" $1
  ${IfNot} ${Errors}
    StrCpy $tls_key $1
  ${EndIf}
  ; The settings page checks what it is given; a silent install has only its command line,
  ; which an upgrade ignores for the config.json it keeps. $INSTDIR is already the installed
  ; version's folder, or /D's.
  ${If} ${Silent}
  ${AndIfNot} ${FileExists} "$INSTDIR\config.json"
    Call check_settings
    ${If} $0 != ""
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

; The settings go into a new config.json only: an upgrade keeps the one there, so the page
; would ask for nothing.
Function settings_page
  ${If} ${FileExists} "$INSTDIR\config.json"
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Server settings" "Written to config.json in the installation folder."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 12u "TCP port:"
  ${NSD_CreateNumber} 0 13u 60u 12u $port
  Pop $port_field
  ${NSD_CreateLabel} 0 32u 100% 12u "Upload root (a relative folder is taken from the installation folder):"
  ${NSD_CreateText} 0 45u 100% 12u $upload_root
  Pop $upload_root_field
  ${NSD_CreateLabel} 0 64u 100% 12u "Upload token (optional, at least 16 characters; devices must then send it):"
  ${NSD_CreateText} 0 77u 100% 12u $token
  Pop $token_field
  ${NSD_CreateLabel} 0 96u 100% 12u "HTTPS (optional): certificate file (PEM, its chain after it) and key file:"
  ${NSD_CreateText} 0 109u 100% 12u $tls_cert
  Pop $tls_cert_field
  ${NSD_CreateText} 0 124u 100% 12u $tls_key
  Pop $tls_key_field
  nsDialogs::Show
FunctionEnd

Function settings_page_leave
  ${NSD_GetText} $port_field $port
  ${NSD_GetText} $upload_root_field $upload_root
  ${NSD_GetText} $token_field $token
  ${NSD_GetText} $tls_cert_field $tls_cert
  ${NSD_GetText} $tls_key_field $tls_key
  Call check_settings
  ${If} $0 != ""
    MessageBox MB_ICONEXCLAMATION|MB_OK $0
    Abort
  ${EndIf}
FunctionEnd

; $0: what is wrong with $port, $upload_root, $token and the TLS files, or "" when the server
; will take them. Files that do not load as a pair the server itself refuses at its start.
Function check_settings
  StrCpy $0 ""
  IntOp $1 $port + 0
  ${If} "$1" != "$port"
  ${OrIf} $1 < 1
  ${OrIf} $1 > 65535
    StrCpy $0 "The port must be a whole number from 1 to 65535."
  ${ElseIf} $upload_root == ""
    StrCpy $0 "The upload root must not be empty."
  ${Else}
    StrLen $1 $token
    ${If} $1 > 0
    ${AndIf} $1 < 16
      StrCpy $0 "The upload token must be at least 16 characters long, or empty."
    ${ElseIf} $tls_cert != ""
    ${OrIf} $tls_key != ""
      ${If} $tls_cert == ""
      ${OrIf} $tls_key == ""
        StrCpy $0 "HTTPS needs both the certificate file and the key file, or neither."
      ${ElseIfNot} ${FileExists} $tls_cert
        StrCpy $0 "The certificate file $tls_cert does not exist."
      ${ElseIfNot} ${FileExists} $tls_key
        StrCpy $0 "The key file $tls_key does not exist."
      ${EndIf}
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Mirrovane server"
  SetOutPath "$INSTDIR"
  Call stop_service
  Call install_program

  ${If} ${FileExists} "$INSTDIR\config.json"
    DetailPrint "Keeping $INSTDIR\config.json"
  ${Else}
    Call write_config
  ${EndIf}
  ; config.json may hold the upload and metrics tokens and the store's keys, and Program Files
  ; is readable by every user: only the service (SYSTEM) and administrators may read it. Done
  ; on every run, so that an upgrade closes an older install's file too.
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$INSTDIR\config.json" /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F'
  Pop $0

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" DisplayName "Mirrovane photo server"
  WriteRegStr HKLM "${UNINSTALL_KEY}" DisplayVersion "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" Publisher "Mirrovane"
  WriteRegStr HKLM "${UNINSTALL_KEY}" InstallLocation "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" DisplayIcon "$INSTDIR\mirrovane_server.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" UninstallString '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" QuietUninstallString '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" NoModify 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" NoRepair 1
  ${GetSize} "$INSTDIR" "/M=*.exe /S=0K /G=0" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" EstimatedSize $0

  Call register_service
  Call open_firewall
  Call start_service
SectionEnd

Section Uninstall
  Call un.stop_service
  nsExec::ExecToLog '"$SYSDIR\sc.exe" delete ${SERVICE}'
  Pop $0
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name=${FIREWALL_RULE}'
  Pop $0
  Call un.remove_program
  Delete "$INSTDIR\Uninstall.exe"
  ; config.json, the photos, users.json, the records, the spool and the log stay, and with
  ; them the folder: RMDir without /r removes only an empty one.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
