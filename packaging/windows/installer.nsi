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
;                   README, docs\user-guide.md and the licence notices.
;   FILES           the list of STAGE's files that tools/windows.sh writes:
;                   the macros INSTALL_FILES (File lines) and REMOVE_FILES
;                   (Delete lines, then RMDir of each folder, deepest first).
;   TERMS           optional: the program's own terms, shown as a page to
;                   accept before anything is installed.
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
; silent install (/S) starts it only after an upgrade.
;
; A running connector holds the program's files open, so before a file is
; written or removed both the installer and the uninstaller ask every running
; connector to end, as "Quit" in the notification area does (the job in hand
; first: connector/program/quit_request.h), and go on only once none runs. One
; that has not ended after RUNNING_WAIT is said on a page: Retry asks again,
; and a connector asked twice ends at once, as a second Quit does; Cancel
; changes no file (a connector already asked still quits once its job has
; ended: a request cannot be taken back). A silent run answers Cancel and
; ends with exit status 2. An upgrade starts again each connector that ran
; before, as it ran (the window of its folder, or the headless connector;
; a window in the notification area when that was chosen): through the last
; page's Run box, and at the end of a silent run.
;
; The uninstaller removes the program. A page of its own says that the user's
; data folder (%LOCALAPPDATA%\Vorlantix Connector, with the saved connection
; and the transfer journal) stays, so that reinstalling resumes the same
; printer, and offers, unchecked, to remove that folder too. A silent
; uninstall (/S) always keeps it. It removes the "Start when I sign in" entry
; when that starts the program it removes, and exactly the files the
; installer wrote (FILES), never others a user put in the same folder.

; The program is 64-bit only, and so is the installer.
Target amd64-unicode
SetCompressor /SOLID lzma
; What happens, such as a running connector asked to quit, shows as it goes.
ShowInstDetails show
ShowUninstDetails show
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
; Where the program's "Start when I sign in" entry lives
; (connector/window/login_start_windows.cpp).
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Vorlantix Connector"
!define FROM_LOGIN "--from-login"
; The names a running connector holds and listens on
; (connector/program/quit_request.h).
!define RUNNING_MUTEX "Local\VorlantixConnector.Running"
!define QUIT_EVENT "Local\VorlantixConnector.Quit"
; Where each connector asked to quit by the installer says how it ran.
!define RESTART_KEY "Software\Vorlantix\Connector\Restart"
; How long a connector may take to end after it was asked, in quarter
; seconds: long enough for a job in hand to reach its outcome.
!define RUNNING_WAIT 240
; SYNCHRONIZE: enough to see that the mutex is there.
!define SYNCHRONIZE 0x00100000

!include "${FILES}"

; The uninstaller is written into the installer at build time: signed there
; when the installer is (tools/windows.sh gives the command).
!ifdef SIGN_COMMAND
  !uninstfinalize '${SIGN_COMMAND} "%1"' = 0
!endif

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

!ifdef TERMS
  !insertmacro MUI_PAGE_LICENSE "${TERMS}"
!endif
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
; The program starts through Exec from this process, so as the same user and
; without elevation (the installer never has any): after an upgrade as it
; ran before (StartAgain), else with its window.
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Run ${APP_NAME}"
!define MUI_FINISHPAGE_RUN_FUNCTION FinishPageRun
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

; ---- a running connector ----

; 1 when a connector was running as the installer started, so that an
; upgrade starts it again.
Var WasRunning

; Ends every running connector before its files change: asks each to quit
; (the event stays set while they end, then is reset), waits up to
; RUNNING_WAIT, then says so and offers Retry. Also the program's own file
; must be free: a connector of a version before the quit request, or a
; window started some other way, still holds it. Aborts the section on
; Cancel (a silent run cancels).
!macro END_RUNNING_CONNECTOR un
Function ${un}ConnectorRuns
  ; $R0: 1 while a connector holds the mutex.
  System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "${RUNNING_MUTEX}") p .r9'
  ${If} $9 <> 0
    System::Call 'kernel32::CloseHandle(p r9)'
    StrCpy $R0 1
  ${Else}
    StrCpy $R0 0
  ${EndIf}
FunctionEnd

Function ${un}ProgramFileHeld
  ; $R0: 1 while a program file of the installed folder is open to run.
  StrCpy $R0 0
  ${If} ${FileExists} "$INSTDIR\${APP_EXE}"
    ClearErrors
    FileOpen $9 "$INSTDIR\${APP_EXE}" a
    ${If} ${Errors}
      StrCpy $R0 1
    ${Else}
      FileClose $9
    ${EndIf}
  ${EndIf}
FunctionEnd

Function ${un}EndRunningConnector
  StrCpy $WasRunning 0
  Call ${un}ConnectorRuns
  ${If} $R0 = 1
    StrCpy $WasRunning 1
  ${EndIf}
  ${Do}
    Call ${un}ConnectorRuns
    ${If} $R0 = 1
      DetailPrint "Asking ${APP_NAME} to quit; a job in hand finishes first."
      System::Call 'kernel32::CreateEventW(p 0, i 1, i 0, w "${QUIT_EVENT}") p .r8'
      System::Call 'kernel32::SetEvent(p r8)'
      StrCpy $7 0
      ${Do}
        Sleep 250
        IntOp $7 $7 + 1
        Call ${un}ConnectorRuns
        ${If} $R0 = 0
          ${Break}
        ${EndIf}
      ${LoopUntil} $7 >= ${RUNNING_WAIT}
      System::Call 'kernel32::ResetEvent(p r8)'
      System::Call 'kernel32::CloseHandle(p r8)'
    ${EndIf}
    ${If} $R0 = 0
      Call ${un}ProgramFileHeld
      ${If} $R0 = 1
        ; A connector just ended: Windows may take a moment to let go.
        Sleep 1000
        Call ${un}ProgramFileHeld
      ${EndIf}
    ${EndIf}
    ${If} $R0 = 0
      ${If} $WasRunning = 1
        DetailPrint "${APP_NAME} has quit."
      ${EndIf}
      Return
    ${EndIf}
    StrCpy $WasRunning 1
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${APP_NAME} is still running, perhaps finishing a print job.$\r$\n$\r$\nRetry stops it now (the job in hand stops as Stop stops it), or quit it yourself from its icon in the notification area and then choose Retry. Cancel changes nothing here; a connector already asked to quit still does so once its job has ended." /SD IDCANCEL IDRETRY again
    SetErrorLevel 2
    Abort "${APP_NAME} is still running; nothing was changed."
    again:
  ${Loop}
FunctionEnd
!macroend
!insertmacro END_RUNNING_CONNECTOR ""
!insertmacro END_RUNNING_CONNECTOR "un."

; What ran before the upgrade runs again as it ran: each connector that
; heard the request wrote its program and arguments under RESTART_KEY
; (connector/program/quit_request.h). Only the installed programs are
; started, never one named there. A window starts as at sign-in does: in the
; notification area when that was chosen, so that it does not come up over
; the last page. A connector of a version before that record leaves nothing
; there, and starts as the usual folder's window at sign-in.
Function StartAgain
  StrCpy $0 0
  StrCpy $3 0
  ${Do}
    ClearErrors
    EnumRegValue $1 HKCU "${RESTART_KEY}" $0
    ${If} ${Errors}
    ${OrIf} $1 == ""
      ${Break}
    ${EndIf}
    IntOp $0 $0 + 1
    ReadRegStr $2 HKCU "${RESTART_KEY}" $1
    StrCpy $4 $1 7
    StrCpy $5 $1 8
    ${If} $4 == "window "
      DetailPrint "Starting ${APP_NAME} again."
      Exec '"$INSTDIR\${APP_EXE}" $2'
      IntOp $3 $3 + 1
    ${ElseIf} $5 == "console "
      DetailPrint "Starting ${APP_NAME} again without its window."
      ${If} ${FileExists} "$INSTDIR\${APP_CLI_EXE}"
        Exec '"$INSTDIR\${APP_CLI_EXE}" $2'
      ${Else}
        Exec '"$INSTDIR\${APP_EXE}" $2'
      ${EndIf}
      IntOp $3 $3 + 1
    ${EndIf}
  ${Loop}
  DeleteRegKey HKCU "${RESTART_KEY}"
  ${If} $3 = 0
    DetailPrint "Starting ${APP_NAME} again."
    Exec '"$INSTDIR\${APP_EXE}" ${FROM_LOGIN}'
  ${EndIf}
FunctionEnd

Function FinishPageRun
  ${If} $WasRunning = 1
    Call StartAgain
  ${Else}
    Exec '"$INSTDIR\${APP_EXE}"'
  ${EndIf}
FunctionEnd

; A silent upgrade has no last page: the connector that ran starts again
; once the installer is done.
Function .onInstSuccess
  ${If} ${Silent}
  ${AndIf} $WasRunning = 1
    Call StartAgain
  ${EndIf}
FunctionEnd

; A record nobody starts goes: the Run box unticked, or the install failed.
Function .onGUIEnd
  DeleteRegKey HKCU "${RESTART_KEY}"
FunctionEnd

Function .onInstFailed
  DeleteRegKey HKCU "${RESTART_KEY}"
FunctionEnd

Section "Install"
  SetShellVarContext current
  ; The (empty) key tells each connector asked to quit to say how it ran; an
  ; older record is not this upgrade's.
  DeleteRegKey HKCU "${RESTART_KEY}"
  WriteRegStr HKCU "${RESTART_KEY}" "made" ""
  DeleteRegValue HKCU "${RESTART_KEY}" "made"
  Call EndRunningConnector
  SetOutPath "$INSTDIR"
  !insertmacro INSTALL_FILES
!ifdef ICON
  SetOutPath "$INSTDIR"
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
  ; A working folder inside the program's would keep it from going.
  SetOutPath "$TEMP"
  Call un.EndRunningConnector
  ; The sign-in entry goes with the program it starts; one that starts a
  ; copy elsewhere (the portable zip) stays.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  StrLen $1 '"$INSTDIR\${APP_EXE}"'
  StrCpy $2 $0 $1
  ${If} $0 != ""
  ${AndIf} $2 == '"$INSTDIR\${APP_EXE}"'
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
    DetailPrint "Removed the entry that started ${APP_NAME} at sign-in."
  ${EndIf}
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  ; Exactly the files the installer wrote; anything else in the folder
  ; stays, and so does the folder then. The data folder is elsewhere.
  !insertmacro REMOVE_FILES
!ifdef ICON
  Delete "$INSTDIR\${APP_ICON}"
!endif
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ${If} ${FileExists} "$INSTDIR\${APP_EXE}"
    ; Still there (held open by something): the Apps list keeps its entry,
    ; so that the uninstall can be run again.
    DetailPrint "Could not remove $INSTDIR\${APP_EXE}."
    SetErrorLevel 2
  ${Else}
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${EndIf}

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
