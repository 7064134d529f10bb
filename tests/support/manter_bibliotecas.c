/* Sanitizer builds only: every program keeps the libraries it loaded until it ends. SDL2,
 * Mesa, Qt's plugins and Tk's X libraries unload libraries of their own on the way out; the
 * leak check runs after that, and an allocation made inside an unloaded library would show
 * as frames of an unknown module, which nobody can tell apart from a leak of ours. */
int dlclose(void* biblioteca) {
    (void)biblioteca;
    return 0;
}
