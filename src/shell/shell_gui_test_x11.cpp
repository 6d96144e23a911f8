// Closing a window the way a window manager's close button does, for the window test
// (apart from the test itself: Xlib's macros clash with GoogleTest's names).
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>

namespace kelvanto {
namespace {

// The window's title: _NET_WM_NAME (UTF-8) as GTK sets it, else WM_NAME.
std::string TitleOf(Display* dpy, Window w) {
  // Interned atoms are the same for every client of one X server, so these can be compared with
  // what another program stored on its window.
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length 1024 counts 32-bit units, so up to 4096 bytes of title are read. A window without
  // this property leaves data null, and WM_NAME is tried below.
  if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

}  // namespace

// Returns 0, which is no window's id, when the display can't be opened, the query fails or no
// title matches. Only direct children of the root are compared.
unsigned long WindowTitled(const std::string& title) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 0;
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned int count = 0;
  unsigned long found = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i)
      if (TitleOf(dpy, children[i]) == title) found = children[i];
    if (children) XFree(children);
  }
  XCloseDisplay(dpy);
  return found;
}

// True means that the request was sent, not that the window has closed: the program that owns it
// decides what to do with it.
bool CloseWindowTitled(const std::string& title) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned int count = 0;
  bool sent = false;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !sent; ++i) {
      if (TitleOf(dpy, children[i]) != title) continue;
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = children[i];
      ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
      ev.xclient.data.l[1] = CurrentTime;
      // With an empty event mask the server delivers the event to the client that created the
      // window.
      sent = XSendEvent(dpy, children[i], False, NoEventMask, &ev) != 0;
    }
    if (children) XFree(children);
  }
  XFlush(dpy);
  XCloseDisplay(dpy);
  return sent;
}

}  // namespace kelvanto
