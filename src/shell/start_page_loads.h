#pragma once

// The order in which the pages of the windows made at start load. A start
// makes its windows in one burst, and the pages of ours share two renderers
// (see engine_switches.cpp): pages loading together make each of them late.
// So the first window's page and the pages asked for early (the recorder's,
// which gets the second renderer) load at once; the rest are held until the
// first page is done and the program says that what it waited for is in, or
// until a held window is shown (a user must not look at a page that waits
// its turn). The shell gives up holding on its own after a while (see the Qt
// backend): a page that never reports must not keep the others from loading.

#include <functional>
#include <string>
#include <vector>

namespace velmora::shell {

class StartPageLoads {
 public:
  using Load = std::function<void()>;

  // How a page added was taken: loaded at once as the start's first page (its
  // end is to be reported through first_done), loaded at once, or held.
  enum class Taken { first, now, held };

  // A window's page to load. Once the start is over every page loads at once.
  Taken add(const std::string& label, bool early, Load load);
  // The first page has finished its load, failed it, or its window is gone.
  // True when pages are held from now on (the wait for release_held begins).
  bool first_done();
  // What the held pages waited for is in (or the wait is given up): they load.
  void release_held();
  // The window is shown: its page loads now if it was waiting.
  void shown(const std::string& label);
  // The window is gone: its page will not load.
  void forget(const std::string& label);
  // Whether pages are still held (or would be) until release_held.
  bool holding() const { return stage_ != Stage::over; }

 private:
  enum class Stage { before_first, first_loading, awaiting_release, over };
  struct Pending {
    std::string label;
    Load load;
  };

  static void load_all(std::vector<Pending>& pending);

  Stage stage_ = Stage::before_first;
  bool released_ = false;
  bool any_early_ = false;
  std::vector<Pending> held_;
};

}  // namespace velmora::shell
