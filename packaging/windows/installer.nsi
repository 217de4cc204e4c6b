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

!define EXE "orvalent-desktop.exe"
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

Section "Orvalent" SecMain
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
  Delete "$SMPROGRAMS\Orvalent.lnk"
  DeleteRegKey HKCU "${SCHEME_KEY}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\licences\*.txt"
  RMDir "$INSTDIR\licences"
  ; The web view's cache, which the program keeps apart from its settings (those stay).
  RMDir /r "$LOCALAPPDATA\Orvalent\WebView2"
  RMDir "$LOCALAPPDATA\Orvalent"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
