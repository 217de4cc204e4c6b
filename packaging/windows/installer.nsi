; The installer of the desktop program: for the current user only, so that it
; needs no administrator rights. scripts/package builds it:
;   makensis -DVERSION=<text> -DVERSION_NUMBERS=<a.b.c.d> -DSTAGE=<folder> -DOUTFILE=<setup.exe> installer.nsi
; STAGE holds orvalent-desktop.exe, WebView2Loader.dll, README.txt and licences\.

!ifndef VERSION | VERSION_NUMBERS | STAGE | OUTFILE
  !error "VERSION, VERSION_NUMBERS, STAGE and OUTFILE are set by scripts/package"
!endif

Unicode true
; The program is x64 only, and so is the Wine the tests run it under.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true
; A file that cannot be replaced ends the install rather than leaving an old one under the new version.
AllowSkipFiles off

!define EXE "orvalent-desktop.exe"
; The program's window: one per user, whichever copy of the program runs.
!define WINDOW_CLASS "OrvalentDesktopWindow"
; How long a running program gets to close before setup gives up, in milliseconds.
!define CLOSE_WAIT 15000
!define SCHEME_KEY "Software\Classes\orvalent"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvalent"

Name "Orvalent"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Orvalent"
; An update goes where the user put the last install.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"

VIProductVersion "${VERSION_NUMBERS}"
VIFileVersion "${VERSION_NUMBERS}"
VIAddVersionKey /LANG=1033 "ProductName" "Orvalent"
VIAddVersionKey /LANG=1033 "FileDescription" "Orvalent speed test"
VIAddVersionKey /LANG=1033 "CompanyName" "Orvalent"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
; No LegalCopyright: the project states none, and the program's own record has none.
!pragma warning disable 9100

!include MUI2.nsh
!include LogicLib.nsh
!include WinMessages.nsh

!define MUI_ICON "..\..\apps\desktop\windows\orvalent.ico"
!define MUI_UNICON "..\..\apps\desktop\windows\orvalent.ico"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Run Orvalent"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

; Sets $0 to 1 when the file is there and cannot be opened for writing: a
; running program holds its exe and the DLLs it loaded.
!macro HELD_FILE FILE
  ${If} ${FileExists} "${FILE}"
    ClearErrors
    FileOpen $1 "${FILE}" a
    ${If} ${Errors}
      StrCpy $0 1
    ${Else}
      FileClose $1
    ${EndIf}
  ${EndIf}
!macroend

; A running Orvalent holds the files that setup replaces or removes. It is
; asked to close as a person would close it, then given CLOSE_WAIT to end;
; setup stops before changing anything if it did not.
!macro CLOSE_ORVALENT UN
  ; $0: 1 while Orvalent runs (its window is up, or this install's files are held).
  Function ${UN}orvalentRunning
    StrCpy $0 0
    FindWindow $1 "${WINDOW_CLASS}"
    ${If} $1 != 0
      StrCpy $0 1
    ${EndIf}
    !insertmacro HELD_FILE "$INSTDIR\${EXE}"
    !insertmacro HELD_FILE "$INSTDIR\WebView2Loader.dll"
  FunctionEnd

  Function ${UN}closeOrvalent
    Call ${UN}orvalentRunning
    ${If} $0 = 0
      Return
    ${EndIf}
    ${IfNot} ${Silent}
    ${AndIf} ${Cmd} `MessageBox MB_OKCANCEL|MB_ICONINFORMATION "Orvalent is running. It has to close before its files can be changed.$\n$\nOK closes Orvalent and goes on; Cancel ends here and changes nothing." IDCANCEL`
      SetErrorLevel 1
      Quit
    ${EndIf}
    StrCpy $2 0 ; the window last asked to close
    StrCpy $3 0 ; milliseconds waited
    ${Do}
      ; A window that comes up while waiting is one started again: it is asked too.
      FindWindow $1 "${WINDOW_CLASS}"
      ${If} $1 != 0
      ${AndIf} $1 != $2
        SendMessage $1 ${WM_CLOSE} 0 0 /TIMEOUT=2000
        StrCpy $2 $1
      ${EndIf}
      Call ${UN}orvalentRunning
      ${If} $0 = 0
        Return
      ${EndIf}
      ${If} $3 >= ${CLOSE_WAIT}
        ${Break}
      ${EndIf}
      Sleep 250 ; the program's end is another process's: nothing to wait on but polling
      IntOp $3 $3 + 250
    ${Loop}
    MessageBox MB_OK|MB_ICONSTOP "Orvalent did not close. Close it, then try again." /SD IDOK
    SetErrorLevel 2
    Abort "Orvalent did not close."
  FunctionEnd
!macroend
!insertmacro CLOSE_ORVALENT ""
!insertmacro CLOSE_ORVALENT "un."

Section "Orvalent" SecMain
  Call closeOrvalent
  SetOutPath "$INSTDIR"
  File "${STAGE}\${EXE}"
  File "${STAGE}\WebView2Loader.dll"
  File "${STAGE}\README.txt"
  SetOutPath "$INSTDIR\licences"
  File "${STAGE}\licences\*.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The shortcut starts the program in its own folder.
  SetOutPath "$INSTDIR"
  CreateShortcut "$SMPROGRAMS\Orvalent.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  ; The same rows the program writes at each start, so that links work before its first.
  WriteRegStr HKCU "${SCHEME_KEY}" "" "URL:Orvalent speed test"
  WriteRegStr HKCU "${SCHEME_KEY}" "URL Protocol" ""
  WriteRegStr HKCU "${SCHEME_KEY}\DefaultIcon" "" '"$INSTDIR\${EXE}",0'
  WriteRegStr HKCU "${SCHEME_KEY}\shell\open\command" "" '"$INSTDIR\${EXE}" "%1"'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Orvalent"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Orvalent"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE}",0'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize ${SecMain} $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; File by file, not RMDir /r: the user may have chosen a folder that holds more.
Section "Uninstall"
  Call un.closeOrvalent
  ; The program first: while it stays, so does the entry that can remove it.
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\WebView2Loader.dll"
  ${If} ${FileExists} "$INSTDIR\${EXE}"
  ${OrIf} ${FileExists} "$INSTDIR\WebView2Loader.dll"
    MessageBox MB_OK|MB_ICONSTOP "Orvalent's files in $INSTDIR could not be removed." /SD IDOK
    SetErrorLevel 2
    Abort "Orvalent's files could not be removed."
  ${EndIf}
  Delete "$SMPROGRAMS\Orvalent.lnk"
  ; The link scheme only while it starts this copy: another copy may have taken it since.
  ReadRegStr $0 HKCU "${SCHEME_KEY}\shell\open\command" ""
  StrCpy $1 '"$INSTDIR\${EXE}"'
  StrLen $2 $1
  StrCpy $0 $0 $2
  ${If} $0 == $1
    DeleteRegKey HKCU "${SCHEME_KEY}"
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\licences\*.txt"
  RMDir "$INSTDIR\licences"
  ; The web view's cache, which the program keeps apart from its settings (those stay).
  RMDir /r "$LOCALAPPDATA\Orvalent\WebView2"
  RMDir "$LOCALAPPDATA\Orvalent"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
