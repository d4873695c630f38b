#pragma once
// The tray-icon toolkit of the Linux and Windows tray: an icon in the
// notification area with a tooltip, an image and a menu, and the run loop
// that owns it. The front end (pelmora_shell/systray.hpp) draws on this
// interface only; the GTK binding implements it in a plugin the program
// loads at run time (pelmora_shell/libpelmora_systray.so beside the
// executable), so that nothing else of the program links a toolkit.
//
// The plugin is built by the same compiler against the same standard
// library, so the interface is plain C++; its one C entry point checks the
// interface's version before anything else crosses.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pelmora_shell::tray_toolkit {

// Raised with the plugin's own entry point when the two sides differ.
inline constexpr int INTERFACE_VERSION = 1;

class Icon;

// One menu entry, or a separator.
struct Entry {
  bool separator = false;
  std::string text;
  // Called on the toolkit's thread at every menu update; its answer replaces
  // `text`. Nothing: the text stays as given.
  std::function<std::string()> live_text;
  bool enabled = true;
  // Called on the toolkit's thread when the entry is clicked; nothing: no action.
  std::function<void(Icon&)> action;
  // Called on the toolkit's thread at every menu update; nothing: no check mark.
  std::function<bool()> checked;

  static Entry line(std::string text) {
    Entry entry;
    entry.text = std::move(text);
    return entry;
  }
  static Entry gap() {
    Entry entry;
    entry.separator = true;
    return entry;
  }
};
using Menu = std::vector<Entry>;

// An image opened by the toolkit's image library, ready for an icon.
class Image {
 public:
  virtual ~Image() = default;
};

class Icon {
 public:
  virtual ~Icon() = default;
  // These five may be called from any thread; the toolkit carries the change
  // to its own thread.
  virtual void set_title(const std::string& title) = 0;  // the tooltip
  virtual void set_image(std::shared_ptr<const Image> image) = 0;
  // Calls every entry's `live_text` and `checked` again and redraws them.
  virtual void update_menu() = 0;
  // True from creation until `stop`.
  virtual bool visible() const = 0;
  // Removes the icon and makes `run` return.
  virtual void stop() = 0;
  // Shows the icon and runs the toolkit's loop in the calling thread until
  // `stop`. Called once, on the thread that created the icon.
  virtual void run() = 0;
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;
  // The image file at `path`; throws std::runtime_error naming the file and
  // the reason when the image library cannot open it.
  virtual std::shared_ptr<const Image> open_image(const std::string& path) = 0;
  // A new icon, not yet shown. Entries act in the order given.
  virtual std::unique_ptr<Icon> create_icon(const std::string& name, std::shared_ptr<const Image> image,
                                            const std::string& title, Menu menu) = 0;
};

// The plugin's entry point, looked up by this name:
//   Toolkit* pelmora_systray_open(int version, char* why, unsigned long why_size)
// A new toolkit (the caller owns it), or null with the reason in `why`
// (cut to fit, always terminated) when the version differs or the toolkit
// cannot start here (no display, for one).
inline constexpr const char* ENTRY_POINT = "pelmora_systray_open";
using OpenFunction = Toolkit* (*)(int version, char* why, unsigned long why_size);

}  // namespace pelmora_shell::tray_toolkit
