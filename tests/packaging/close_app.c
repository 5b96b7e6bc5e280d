/* close_app.exe: closes Belvoran's window the way Windows Installer's Restart Manager does when
   an upgrade must replace a running program: "may the application close?"
   (WM_QUERYENDSESSION with ENDSESSION_CLOSEAPP), then "it closes now" (WM_ENDSESSION). Wine's
   installer has no Restart Manager, so tests/packaging/package_test.py plays its part with
   this program. Prints the window's answer; exit status 0 when the window agreed and was
   told to close, 1 when there is no window, 2 when it refused or did not answer. */
#include <stdio.h>
#include <windows.h>

int main(void) {
  HWND window = FindWindowW(L"BelvoranMainWindow", NULL);
  DWORD_PTR agreed = 0;
  DWORD_PTR ignored = 0;
  if (window == NULL) {
    printf("no window\n");
    return 1;
  }
  if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG,
                           30000, &agreed) ||
      !agreed) {
    printf("refused\n");
    return 2;
  }
  printf("agreed\n");
  /* The program ends while its window handles this, so the call's result tells nothing. */
  SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG, 30000,
                      &ignored);
  return 0;
}
