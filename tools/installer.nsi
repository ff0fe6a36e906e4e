; Nubrel's installer: for the current user, without administrator rights, into
; the user's programs folder; the 64-bit program on x64 Windows, the 32-bit one
; elsewhere. tools/release.sh builds it:
;   makensis -DVERSION=1.0.0.1 -DEXE64=x64/nubrel.exe -DEXE86=x86/nubrel.exe -DOUTFILE=setup.exe tools/installer.nsi
!ifndef VERSION | EXE64 | EXE86 | OUTFILE
  !error "define VERSION, EXE64, EXE86 and OUTFILE (tools/release.sh does)"
!endif

Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include LogicLib.nsh
!include x64.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include MUI2.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Nubrel"
!define SHORTCUT "$SMPROGRAMS\Nubrel.lnk"

Name "Nubrel"
BrandingText "Nubrel ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Nubrel"
; Installing again goes where the last install went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"

; makensis works from this folder.
!define MUI_ICON "../res/nubrel.ico"
!define MUI_UNICON "../res/nubrel.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\nubrel.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Nubrel"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The setup's own version block, numbers read from the program's.
!getdllversion "${EXE64}" program_version_
VIProductVersion "${program_version_1}.${program_version_2}.${program_version_3}.${program_version_4}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Nubrel"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "Corvanta"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "Nubrel Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright (C) 2026 Corvanta. All rights reserved."

Function .onInit
  SetShellVarContext current
  ; An older or equal version is replaced in place; a newer one is left alone.
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $0 != ""
    ${VersionCompare} "$0" "${VERSION}" $1
    ${If} $1 == 1
      MessageBox MB_OK|MB_ICONSTOP "Nubrel $0 is installed, which is newer than this setup (${VERSION}). Uninstall it first to go back to ${VERSION}." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Section
  SetOutPath "$INSTDIR"
  ; Native x64 only: ARM64 Windows 10 runs x86 programs but not x64 ones.
  ${If} ${IsNativeAMD64}
    File "/oname=nubrel.exe" "${EXE64}"
  ${Else}
    File "/oname=nubrel.exe" "${EXE86}"
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\nubrel.exe" "" "$INSTDIR\nubrel.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Nubrel"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Corvanta"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\nubrel.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/M=*.exe /S=0K /G=0" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

; Only what the installer put there: a file of the user's keeps the folder.
Section "Uninstall"
  Delete "${SHORTCUT}"
  Delete "$INSTDIR\nubrel.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
