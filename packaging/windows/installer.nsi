; Per-user installer of the Vorlantix Connector for Windows, built by
; tools/windows.sh package:
;   makensis -DVERSION=x.y.z -DSTAGE=<folder with the program> -DOUTFILE=<setup.exe> installer.nsi
;
; Installs under %LOCALAPPDATA%\Programs without administrator rights, adds a
; Start menu shortcut that carries the program's application user model id
; (so Windows groups its window and notifications with the shortcut), and
; registers an uninstaller for "Apps & features". The uninstaller removes the
; program only: the user's data folder (%LOCALAPPDATA%\Vorlantix Connector,
; with the saved connection and the transfer journal) stays.

; The program is 64-bit only, and so is the installer.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "LogicLib.nsh"

!define APP_NAME "Vorlantix Connector"
!define APP_EXE "vorlantix-connector.exe"
!define APP_USER_MODEL_ID "Vorlantix.Connector"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VorlantixConnector"

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP_NAME}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${APP_NAME} Setup"
VIAddVersionKey "CompanyName" "Vorlantix"
VIAddVersionKey "LegalCopyright" "Vorlantix"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Sets the application user model id of the shortcut $0 to $1 through the
; shell link's property store (PKEY_AppUserModel_ID).
Function SetShortcutAppUserModelId
  System::Call 'ole32::CoCreateInstance(g "{00021401-0000-0000-C000-000000000046}", p 0, i 1, g "{000214F9-0000-0000-C000-000000000046}", *p .r2) i .r9'
  ${If} $9 != 0
    Return
  ${EndIf}
  System::Call '$2->0(g "{0000010b-0000-0000-C000-000000000046}", *p .r3) i .r9'
  ${If} $9 == 0
    System::Call '$3->5(w r0, i 2) i .r9'
    System::Call '$2->0(g "{886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}", *p .r4) i .r9'
    ${If} $9 == 0
      ; PROPERTYKEY {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, 5 and a PROPVARIANT
      ; of type VT_LPWSTR (31).
      System::Call '*(g "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}", i 5) p .r5'
      System::Call '*(&i2 31, &i2 0, &i2 0, &i2 0, w r1, p 0) p .r6'
      System::Call '$4->6(p r5, p r6) i .r9'
      System::Call '$4->7() i .r9'
      System::Free $5
      System::Free $6
      System::Call '$4->2()'
    ${EndIf}
    System::Call '$3->6(w r0, i 1) i .r9'
    System::Call '$3->2()'
  ${EndIf}
  System::Call '$2->2()'
FunctionEnd

Section "Install"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File /r "${STAGE}/*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${APP_EXE}"
  StrCpy $0 "$SMPROGRAMS\${APP_NAME}.lnk"
  StrCpy $1 "${APP_USER_MODEL_ID}"
  Call SetShortcutAppUserModelId

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Vorlantix"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${APP_EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  ; Only what the installer put there; the data folder is elsewhere and stays.
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\styles"
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\${APP_EXE}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
