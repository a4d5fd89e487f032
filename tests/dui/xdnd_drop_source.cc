// A drag source of its own X client, for the window tests: drags the files named on
// the command line onto an X window with the XDND protocol (enter, position, drop,
// then hands over the "text/uri-list" selection) and waits for the target to finish.
//   xdnd_drop_source <target window id> <file>...
// Exit status 0 when the target accepted and finished the drop, 1 otherwise.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string FileUri(const char* path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p) {
    if (std::isalnum(*p) || std::strchr("/-_.~", *p)) {
      uri.push_back(static_cast<char>(*p));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[*p >> 4]);
      uri.push_back(kHex[*p & 15]);
    }
  }
  return uri;
}

// main fills this by position, so the fields and its XInternAtom calls have to stay in the same
// order.
struct Atoms {
  Atom aware, enter, position, status, drop, finished, selection, copy, uri_list;
};

// With NoEventMask the event goes to the client that created the target window. The flush sends it
// at once instead of leaving it in Xlib's buffer.
void SendClient(Display* d, Window target, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = target;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(d, target, False, NoEventMask, &e);
  XFlush(d);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <target window id> <file>...\n", argv[0]);
    return 2;
  }
  const Window target = std::strtoul(argv[1], nullptr, 0);
  std::string uris;
  for (int i = 2; i < argc; ++i) uris += FileUri(argv[i]) + "\r\n";

  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  Atoms a{XInternAtom(d, "XdndAware", False),     XInternAtom(d, "XdndEnter", False),
          XInternAtom(d, "XdndPosition", False),  XInternAtom(d, "XdndStatus", False),
          XInternAtom(d, "XdndDrop", False),      XInternAtom(d, "XdndFinished", False),
          XInternAtom(d, "XdndSelection", False), XInternAtom(d, "XdndActionCopy", False),
          XInternAtom(d, "text/uri-list", False)};

  // The version the target speaks (its XdndAware property).
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long version = 0;
  // Xlib hands back format 32 items as longs, hence the cast below. Without the property, version
  // stays 0 and the target is turned down.
  if (XGetWindowProperty(d, target, a.aware, 0, 1, False, XA_ATOM, &type, &format, &count, &after, &data) ==
          Success &&
      data && count == 1)
    version = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  if (version < 2) {
    std::fprintf(stderr, "target does not take drops (XdndAware %ld)\n", version);
    return 1;
  }
  // The exchange runs at the lower of the two versions: a target at 4 gets 4, one at 7 gets 5.
  if (version > 5) version = 5;

  // Never mapped: it exists to own the selection and to be the address for the target's replies.
  // Ownership is taken before the enter message, so the data can be requested from then on.
  Window source = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, a.selection, source, CurrentTime);

  XWindowAttributes attrs;
  XGetWindowAttributes(d, target, &attrs);
  int x = 0, y = 0;
  Window child;
  // The position message carries root coordinates. For an 800x600 target at (100, 50) its centre
  // is (500, 350), packed below as 0x01F4015E.
  XTranslateCoordinates(d, target, DefaultRootWindow(d), attrs.width / 2, attrs.height / 2, &x, &y, &child);

  // The version sits in the top byte. The low bit stays clear, which says the types are all listed
  // in this message.
  SendClient(d, target, a.enter, static_cast<long>(source), version << 24, static_cast<long>(a.uri_list), 0, 0);
  SendClient(d, target, a.position, static_cast<long>(source), 0, (x << 16) | y, CurrentTime,
             static_cast<long>(a.copy));

  // One limit for the whole exchange, not for each message.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool dropped = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // XNextEvent blocks on an empty queue, which would keep the deadline from being checked.
    if (!XPending(d)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    // A target may send several status messages; the dropped flag keeps a later one from causing a
    // second drop.
    if (e.type == ClientMessage && e.xclient.message_type == a.status && !dropped) {
      if (!(e.xclient.data.l[1] & 1)) {
        std::fprintf(stderr, "target refused the drop\n");
        return 1;
      }
      SendClient(d, target, a.drop, static_cast<long>(source), 0, CurrentTime, 0, 0);
      dropped = true;
    } else if (e.type == SelectionRequest && e.xselectionrequest.selection == a.selection) {
      const XSelectionRequestEvent& r = e.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.time = r.time;
      // None tells the requestor that the conversion was refused; it stands for any type other
      // than the URI list.
      reply.xselection.property = None;
      if (r.target == a.uri_list) {
        // The data has to be in the property before the notify goes out, since the requestor reads
        // it on that event.
        XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(uris.data()), static_cast<int>(uris.size()));
        reply.xselection.property = r.property;
      }
      XSendEvent(d, r.requestor, False, NoEventMask, &reply);
      XFlush(d);
    } else if (e.type == ClientMessage && e.xclient.message_type == a.finished) {
      // Closing the connection destroys the source window and ends its selection, so it waits
      // until the target has finished.
      XCloseDisplay(d);
      return 0;
    }
  }
  std::fprintf(stderr, "the drop did not finish\n");
  XCloseDisplay(d);
  return 1;
}
