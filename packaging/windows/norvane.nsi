; The Windows installer: per user, no administrator rights, Turkish pages.
;
; makensis -INPUTCHARSET UTF8 -DVERSION=1.0.7 -DSTAGE=<folder> -DOUTFILE=<exe> norvane.nsi
; (scripts/build-installer stages the files and runs it.)
;
; The folder STAGE holds what is installed, as it lies in $INSTDIR:
; norvane.exe, the window's files, norv_desktop\ (the page and cacert.pem),
; norvane.ico, the licence texts and, when the build ships one, config.json.
;
; The update hand-over starts this file with "/VERYSILENT /SUPPRESSMSGBOXES
; /NORESTART /CLOSEAPPLICATIONS". Each switch is matched as a whole word:
;   /VERYSILENT        no pages; the program is started again at the end
;   /SUPPRESSMSGBOXES  no message boxes; each takes its default answer
;   /NORESTART         the computer is never restarted (nothing here asks
;                      for a restart; the switch is accepted for the caller)
;   /CLOSEAPPLICATIONS a running Norvane of this user is asked to close and
;                      waited for, at most CLOSE_WAIT_TRIES × CLOSE_WAIT_MS
; Files are replaced only once none of them is in use; otherwise the
; installation ends with status 2 and nothing replaced.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true
ManifestSupportedOS all

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef STAGE
  !error "STAGE is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "Norvane-${VERSION}-Setup.exe"
!endif

!define APP "Norvane"
!define PUBLISHER "Norvane"
!define EXE "norvane.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Norvane"
; The class of the program's top-level window: WM_CLOSE to it is a close
; by the user (the window asks first while a send runs).
!define WINDOW_CLASS "NorvaneWindow"
!ifndef CLOSE_WAIT_MS
  !define CLOSE_WAIT_MS 500
!endif
!ifndef CLOSE_WAIT_TRIES
  !define CLOSE_WAIT_TRIES 60
!endif
!define DATA_FOLDER "$APPDATA\Norvane"

; Signing (scripts/build-installer passes the command when it has a
; certificate): the uninstaller before it is packed, then the installer.
!ifdef SIGN_COMMAND
  !uninstfinalize '${SIGN_COMMAND} "%1"'
  !finalize '${SIGN_COMMAND} "%1"'
!endif

; The web view runtime the window needs, as the program looks for it.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://developer.microsoft.com/microsoft-edge/webview2/"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Norvane"
BrandingText "${APP} ${VERSION}"
ShowInstDetails hide
ShowUninstDetails hide

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1055 "ProductName" "${APP}"
VIAddVersionKey /LANG=1055 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1055 "FileDescription" "${APP} Kurulumu"
VIAddVersionKey /LANG=1055 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1055 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1055 "LegalCopyright" "© ${PUBLISHER}"

Var SuppressBoxes
Var CloseApps

!define MUI_ICON "${STAGE}\norvane.ico"
!define MUI_UNICON "${STAGE}\norvane.ico"
!define MUI_ABORTWARNING

!define MUI_PAGE_CUSTOMFUNCTION_LEAVE CheckWebView2
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Norvane'yu şimdi başlat"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Turkish"

; ── The switches ─────────────────────────────────────────────────────────

; Whether the command line holds the switch on the stack as a whole word
; (case-insensitive): 1 or 0 on the stack. NSIS's own GetOptions matches by
; prefix, and "/VERYSILENTX" must switch nothing on.
!macro HasSwitchBody
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  ${GetParameters} $R1
  StrCpy $R1 " $R1 "
  StrCpy $R0 " $R0 "
  StrLen $R2 $R0
  StrCpy $R3 0
  loop:
    StrCpy $R4 $R1 $R2 $R3
    StrCmp $R4 "" absent
    StrCmp $R4 $R0 present
    IntOp $R3 $R3 + 1
    Goto loop
  present:
    StrCpy $R0 1
    Goto done
  absent:
    StrCpy $R0 0
  done:
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
!macroend

Function HasSwitch
  !insertmacro HasSwitchBody
FunctionEnd

Function un.HasSwitch
  !insertmacro HasSwitchBody
FunctionEnd

; Sets $R9 to 1 when the command line holds the switch ${name}, to 0 otherwise.
!macro HasSwitch prefix name
  Push "${name}"
  Call ${prefix}HasSwitch
  Pop $R9
!macroend

!macro ReadSwitches prefix
  !insertmacro HasSwitch "${prefix}" "/VERYSILENT"
  ${If} $R9 == 1
    SetSilent silent
  ${EndIf}
  !insertmacro HasSwitch "${prefix}" "/SUPPRESSMSGBOXES"
  StrCpy $SuppressBoxes $R9
  ${If} ${Silent}
    StrCpy $SuppressBoxes 1
  ${EndIf}
  !insertmacro HasSwitch "${prefix}" "/CLOSEAPPLICATIONS"
  StrCpy $CloseApps $R9
  ; /NORESTART: nothing in this installer restarts the computer.
  SetRebootFlag false
!macroend

; A message box of two buttons that, with the boxes suppressed, is not shown
; and gives ${default}; $R8 is the answer, "${first}" or "${second}" (IDOK,
; IDCANCEL, IDRETRY, …).
!macro Ask flags text default first second
  ${If} $SuppressBoxes == 1
    StrCpy $R8 ${default}
  ${Else}
    MessageBox ${flags} "${text}" /SD ${default} ${first} +3
    StrCpy $R8 ${second}
    Goto +2
    StrCpy $R8 ${first}
  ${EndIf}
!macroend

; ── A running program ────────────────────────────────────────────────────

; Sets $R7 to 1 when one of the installed program files is in use (open by
; a running program of this user), to 0 otherwise.
!macro FilesInUse
  StrCpy $R7 0
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    ClearErrors
    FileOpen $R6 "$INSTDIR\${EXE}" a
    ${If} ${Errors}
      StrCpy $R7 1
    ${Else}
      FileClose $R6
    ${EndIf}
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\WebView2Loader.dll"
    ClearErrors
    FileOpen $R6 "$INSTDIR\WebView2Loader.dll" a
    ${If} ${Errors}
      StrCpy $R7 1
    ${Else}
      FileClose $R6
    ${EndIf}
  ${EndIf}
!macroend

; Asks the running program's windows to close and waits until none of the
; files is in use, at most CLOSE_WAIT_TRIES × CLOSE_WAIT_MS. $R7: 0 once
; free, 1 when still in use.
!macro CloseRunning
  StrCpy $R5 0
  ${Do}
    !insertmacro FilesInUse
    ${If} $R7 == 0
      ${Break}
    ${EndIf}
    ${If} $R5 >= ${CLOSE_WAIT_TRIES}
      ${Break}
    ${EndIf}
    FindWindow $R4 "${WINDOW_CLASS}"
    ${If} $R4 != 0
      SendMessage $R4 ${WM_CLOSE} 0 0 /TIMEOUT=2000
    ${EndIf}
    Sleep ${CLOSE_WAIT_MS}
    IntOp $R5 $R5 + 1
  ${Loop}
!macroend

Function MakeRoom
  !insertmacro FilesInUse
  ${If} $R7 == 0
    Return
  ${EndIf}
  ${If} $CloseApps != 1
  ${AndIf} ${Silent}
    DetailPrint "Norvane çalışıyor; kurulum yapılmadı."
    SetErrorLevel 2
    Quit
  ${EndIf}
  ${If} $CloseApps != 1
    !insertmacro Ask "MB_OKCANCEL|MB_ICONEXCLAMATION" "Norvane çalışıyor. Kurulumun sürmesi için kapatılacak." IDOK IDOK IDCANCEL
    ${If} $R8 != IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
  ${Do}
    !insertmacro CloseRunning
    ${If} $R7 == 0
      ${Break}
    ${EndIf}
    !insertmacro Ask "MB_RETRYCANCEL|MB_ICONSTOP" "Norvane kapatılamadı. Pencereyi kapatıp yeniden deneyin." IDCANCEL IDRETRY IDCANCEL
    ${If} $R8 != IDRETRY
      DetailPrint "Norvane kapanmadı; kurulum yapılmadı."
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${Loop}
FunctionEnd

; ── The web view runtime ─────────────────────────────────────────────────

; Leaving the first page of an interactive install: without the runtime the
; user learns that the window needs it and may open its download page; the
; installation goes on either way. A silent install asks nothing (the
; program's own start-up check tells the user later).
Function CheckWebView2
  ${If} $SuppressBoxes == 1
    Return
  ${EndIf}
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    Return
  ${EndIf}
  MessageBox MB_YESNO|MB_ICONEXCLAMATION "Norvane penceresi için Microsoft Edge WebView2 gerekiyor ve bu bilgisayarda bulunamadı.$\n$\nİndirme sayfası açılsın mı? Kurulum bundan sonra sürer; WebView2'yi kurduktan sonra Norvane'yu açın." /SD IDNO IDNO +2
  ExecShell "open" "${WEBVIEW2_DOWNLOAD}"
FunctionEnd

; ── Install ──────────────────────────────────────────────────────────────

Function .onInit
  SetShellVarContext current
  !insertmacro ReadSwitches ""
FunctionEnd

Section "Norvane" SecMain
  SectionIn RO
  SetShellVarContext current
  SetOverwrite on
  Call MakeRoom

  SetOutPath "$INSTDIR"
  ; Everything of the version before goes first, so that no file it had and
  ; this one lacks stays behind; the data folder lies elsewhere.
  RMDir /r "$INSTDIR\norv_desktop"
  RMDir /r "$INSTDIR\Lisanslar"
  File /r "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortcut "$SMPROGRAMS\Norvane.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\norvane.ico" 0

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\norvane.ico"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" "$0"

  ; The Explorer menu and Send To, as the program itself writes them.
  ExecWait '"$INSTDIR\${EXE}" --register' $0
  ${If} $0 != 0
    DetailPrint "Explorer menüsü eklenemedi (durum $0)."
  ${EndIf}
SectionEnd

Function .onInstSuccess
  ; After a silent install (an update) the program starts again, as the
  ; user who runs this installer; an interactive one offers it on its last page.
  ${If} ${Silent}
    Exec '"$INSTDIR\${EXE}"'
  ${EndIf}
FunctionEnd

; ── Uninstall ────────────────────────────────────────────────────────────

Section "un.Norvane" UnSecMain
  SectionIn RO
  SetShellVarContext current
  StrCpy $CloseApps 1
  !insertmacro CloseRunning
  ${If} $R7 == 1
    ${IfNot} ${Silent}
    ${AndIf} $SuppressBoxes != 1
      MessageBox MB_OK|MB_ICONSTOP "Norvane kapatılamadı; kaldırma yapılmadı."
    ${EndIf}
    SetErrorLevel 2
    Quit
  ${EndIf}
  ExecWait '"$INSTDIR\${EXE}" --unregister'
  Delete "$SMPROGRAMS\Norvane.lnk"
  DeleteRegKey HKCU "${UNINST_KEY}"
  RMDir /r "$INSTDIR\norv_desktop"
  RMDir /r "$INSTDIR\Lisanslar"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\norvane.ico"
  Delete "$INSTDIR\config.json"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
SectionEnd

; Unticked unless the user ticks it: a silent uninstall keeps the data
; (the session, history, preferences and an unfinished send's journal).
Section /o "un.Oturum, geçmiş ve ayarlar da silinsin" UnSecData
  SetShellVarContext current
  RMDir /r "${DATA_FOLDER}"
SectionEnd

Function un.onInit
  SetShellVarContext current
  !insertmacro ReadSwitches "un."
FunctionEnd
