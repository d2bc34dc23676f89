#pragma once
// The framework's X11 windows name window-manager atoms (WM_PROTOCOLS, WM_DELETE_WINDOW,
// _NET_WM_STATE, ...) that it only looks up, never creates; a window manager creates them.
// The test display (Xvfb) runs no window manager, so the first top-level window would fail
// with BadAtom. Creating the atoms once on the display stands in for the window manager; the
// connection that created them stays open for the life of the process, because the display
// server forgets its atoms when its last client leaves.

#include <dlfcn.h>

namespace tavrin::test {

inline void createWindowManagerAtoms()
{
    // Kept reachable for the life of the process (not a leak).
    static void* display = nullptr;
    static bool created = false;
    if (created) return;
    created = true;
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr) return;
    using OpenDisplay = void* (*) (const char*);
    using InternAtom = unsigned long (*)(void*, const char*, int);
    const auto open = reinterpret_cast<OpenDisplay>(::dlsym(x11, "XOpenDisplay"));
    const auto intern = reinterpret_cast<InternAtom>(::dlsym(x11, "XInternAtom"));
    if (open != nullptr && intern != nullptr) {
        display = open(nullptr);
        if (display != nullptr) {
            for (const char* name : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                                     "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                                     "_NET_WM_STATE_HIDDEN"})
                (void) intern(display, name, 0);
        }
    }
}

}  // namespace tavrin::test
