@echo off
rem Collects what support needs to help with Velmorra Daze: the helper's own
rem diagnostic document and whether the helper's and the game's ports are taken.
rem Shows it, saves it beside this script as velmorra-diagnostics.txt and changes
rem nothing else. No player names, tokens or paths: only this folder's name.
setlocal
set "here=%~dp0"
set "report=%~dp0velmorra-diagnostics.txt"
rem Redirection does not report failure everywhere (Wine's cmd); copy does.
copy /y nul "%report%" >nul 2>&1
if errorlevel 1 goto unsaved
call :collect > "%report%" 2>&1
type "%report%"
echo.
echo Saved as velmorra-diagnostics.txt in this folder. Send that file to the person helping you.
goto done

:unsaved
call :collect
echo.
echo Could not save velmorra-diagnostics.txt in this folder. Copy the text above instead,
echo or move the folder somewhere you can save files, such as Documents, and run this again.

:done
echo.
rem A double-click opens a window of its own: keep it until the player has read it.
pause
exit /b 0

:collect
echo Velmorra Daze diagnostics
rem The folder's name only: the full path would show the Windows account name.
for %%d in ("%here:~0,-1%") do echo Folder: %%~nxd
ver
echo.
echo velmorra-daze.exe --diagnose:
if not exist "%here%velmorra-daze.exe" goto no_helper
"%here%velmorra-daze.exe" --diagnose
set "code=%errorlevel%"
if not "%code%"=="0" echo velmorra-daze.exe could not run ^(exit code %code%^). Security software may have blocked it.
goto ports

:no_helper
echo velmorra-daze.exe is not in this folder. Extract the whole zip file first
echo ^(right-click it, then Extract All^) and run this script from the extracted folder.

:ports
echo.
set "state_43829="
set "state_2999="
set "pid_43829="
set "pid_2999="
for /f "tokens=1-5" %%a in ('netstat -ano -p tcp') do if "%%a"=="TCP" call :note "%%b" "%%c" "%%d" "%%e"
call :show 43829 "Velmorra Daze helper"
call :show 2999 "game live-data service"
rem Wine has no netstat that lists listening ports.
reg query "HKLM\Software\Wine" >nul 2>&1 && echo Note: running under Wine, whose netstat lists open connections only, not listening ports.
exit /b 0

rem Notes a netstat line (local address, remote address, state, process id) that
rem holds one of the two ports, on the loopback or on every address.
:note
set "port="
if "%~1"=="127.0.0.1:43829" set "port=43829"
if "%~1"=="0.0.0.0:43829" set "port=43829"
if "%~1"=="127.0.0.1:2999" set "port=2999"
if "%~1"=="0.0.0.0:2999" set "port=2999"
if not defined port exit /b 0
rem A listening port has no remote side, whatever language netstat speaks.
if "%~2"=="0.0.0.0:0" goto held
rem A connection that the port's program accepted shows it as well.
if defined state_%port% exit /b 0
if "%~3"=="ESTABLISHED" goto held
if "%~3"=="CLOSE_WAIT" goto held
exit /b 0

:held
set "state_%port%=listening"
set "pid_%port%=%~4"
exit /b 0

rem Prints the state of port %1 and, where netstat names it, the program holding it.
:show
set "state=not listening"
if defined state_%1 set "state=listening"
call set "pid=%%pid_%1%%"
set "program="
if "%pid%"=="0" set "pid="
if defined pid for /f "tokens=1,2 delims=," %%n in ('tasklist /fi "PID eq %pid%" /fo csv /nh 2^>nul') do if not "%%~o"=="" set "program=%%~n"
if defined program (echo 127.0.0.1:%1 ^(%~2^): %state% ^(%program%, PID %pid%^)) else echo 127.0.0.1:%1 ^(%~2^): %state%
if "%1"=="2999" if "%state%"=="not listening" echo   The game shares live data only during a match, not in the lobby.
if not "%1"=="43829" exit /b 0
if "%state%"=="not listening" echo   Velmorra Daze is not running. Start velmorra-daze.exe and keep its window open.
if not defined program exit /b 0
if /i not "%program%"=="velmorra-daze.exe" echo   Another program holds the helper's port. Close it or restart the computer, then start Velmorra Daze.
exit /b 0
