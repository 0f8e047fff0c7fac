; Per-user installer of the Vorlantix Connector for Windows, built by
; tools/windows.sh package:
;   makensis -DVERSION=0.8.1-beta -DVERSION_NUMBER=0.8.1 -DSTAGE=<folder with the program>
;            -DOUTFILE=<setup.exe> -DICON=<program.ico> installer.nsi
;
;   VERSION         the program's own version text, as people see it: in the
;                   captions, the "ProductVersion" of the setup file and the
;                   "DisplayVersion" the Apps list shows.
;   VERSION_NUMBER  the same version in digits only (x.y.z), for the numeric
;                   file version and VersionMajor/VersionMinor; when it is not
;                   given it is VERSION up to its first "-".
;   STAGE           the folder with the program, its DLLs and Qt plugins, the
;                   README and docs\user-guide.md.
;   OUTFILE         the setup program to write.
;   ICON            optional: the program's multi-size .ico, shown by the
;                   installer and the uninstaller and installed beside the
;                   program as vorlantix.ico.
;
; Installs under %LOCALAPPDATA%\Programs without administrator rights, adds a
; Start menu shortcut that carries the program's application user model id
; (so Windows groups its window and notifications with the shortcut), and
; registers an uninstaller for "Apps & features". The last page offers to run
; the program (checked); it starts as the same user as the installer, and a
; silent install (/S) never starts it.
;
; The uninstaller removes the program. A page of its own says that the user's
; data folder (%LOCALAPPDATA%\Vorlantix Connector, with the saved connection
; and the transfer journal) stays, so that reinstalling resumes the same
; printer, and offers, unchecked, to remove that folder too. A silent
; uninstall (/S) always keeps it.

; The program is 64-bit only, and so is the installer.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "nsDialogs.nsh"

!define APP_NAME "Vorlantix Connector"
!define APP_EXE "vorlantix-connector.exe"
; The console twin for the command-line modes.
!define APP_CLI_EXE "vorlantix-connector-cli.exe"
!define APP_ICON "vorlantix.ico"
!define APP_USER_MODEL_ID "Vorlantix.Connector"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VorlantixConnector"
; The program's data folder under %LOCALAPPDATA% (SetShellVarContext current).
!define DATA_FOLDER_NAME "Vorlantix Connector"

!ifndef VERSION_NUMBER
  !searchparse /noerrors "${VERSION}-" "" VERSION_NUMBER "-"
!endif
!searchparse /noerrors "${VERSION_NUMBER}." "" VERSION_MAJOR "." VERSION_MINOR "."

Name "${APP_NAME}"
Caption "${APP_NAME} ${VERSION} Setup"
UninstallCaption "${APP_NAME} ${VERSION} Uninstall"
BrandingText "${APP_NAME} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
VIProductVersion "${VERSION_NUMBER}.0"
VIFileVersion "${VERSION_NUMBER}.0"
VIAddVersionKey "ProductName" "${APP_NAME}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION_NUMBER}.0"
VIAddVersionKey "FileDescription" "${APP_NAME} Setup"
VIAddVersionKey "CompanyName" "Vorlantix"
VIAddVersionKey "LegalCopyright" "Vorlantix"

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING
!define MUI_UNABORTWARNING

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
; The program starts through Exec from this process, so as the same user and
; without elevation (the installer never has any).
!define MUI_FINISHPAGE_RUN "$INSTDIR\${APP_EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Run ${APP_NAME}"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.DataPageShow un.DataPageLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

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
!ifdef ICON
  File "/oname=${APP_ICON}" "${ICON}"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${APP_EXE}" "" "$INSTDIR\${APP_EXE}" 0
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
!if "${VERSION_MAJOR}" != ""
!if "${VERSION_MINOR}" != ""
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "VersionMajor" ${VERSION_MAJOR}
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "VersionMinor" ${VERSION_MINOR}
!endif
!endif
SectionEnd

; The data folder page of the uninstaller. $DataFolder is the full path of
; the user's data folder, $RemoveData is ${BST_CHECKED} only when the user
; ticked the box; a silent uninstall skips the page and leaves it unchecked.
Var DataFolder
Var RemoveData
Var RemoveDataBox

Function un.onInit
  SetShellVarContext current
  StrCpy $DataFolder "$LOCALAPPDATA\${DATA_FOLDER_NAME}"
  StrCpy $RemoveData ${BST_UNCHECKED}
FunctionEnd

Function un.DataPageShow
  !insertmacro MUI_HEADER_TEXT "Your data" "Choose whether to keep your connection and job history."
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 36u "Your connection and job history stay in $DataFolder, so that reinstalling resumes the same printer."
  Pop $0
  ${NSD_CreateCheckbox} 0 40u 100% 12u "Also remove my connection and job history"
  Pop $RemoveDataBox
  ${NSD_SetState} $RemoveDataBox $RemoveData
  ; Kept on each click, as Back leaves the page without its leave function.
  ${NSD_OnClick} $RemoveDataBox un.DataBoxClicked
  nsDialogs::Show
FunctionEnd

Function un.DataBoxClicked
  Pop $0
  ${NSD_GetState} $RemoveDataBox $RemoveData
FunctionEnd

Function un.DataPageLeave
  ${NSD_GetState} $RemoveDataBox $RemoveData
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  ; Only what the installer put there; the data folder is elsewhere.
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\styles"
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\${APP_EXE}"
  Delete "$INSTDIR\${APP_CLI_EXE}"
  Delete "$INSTDIR\${APP_ICON}"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\docs\user-guide.md"
  RMDir "$INSTDIR\docs"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; The data folder goes only when the user asked for it on the page, and
  ; only that exact folder: never when %LOCALAPPDATA% is unknown (the path
  ; would then be relative to the drive's root) and never in a silent run.
  ${If} $RemoveData == ${BST_CHECKED}
  ${AndIfNot} ${Silent}
  ${AndIf} $LOCALAPPDATA != ""
  ${AndIf} $DataFolder == "$LOCALAPPDATA\${DATA_FOLDER_NAME}"
    DetailPrint "Removing $DataFolder"
    RMDir /r "$DataFolder"
    ${If} ${FileExists} "$DataFolder\*.*"
      DetailPrint "Could not remove all of $DataFolder; is ${APP_NAME} still running?"
    ${EndIf}
  ${Else}
    DetailPrint "Keeping $DataFolder"
  ${EndIf}
SectionEnd
