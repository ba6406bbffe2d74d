// screen-test-window: an X11 application as the screen source meets one. It shows a window titled
// --title whose picture is the test wedge (red, green, blue, white bars) with the frame counter
// stamped on top, renewed --fps times a second, and plays a sine of --tone Hz through the sound
// server (none with 0). It names itself as desktop applications do (WM_CLASS, _NET_WM_NAME,
// _NET_WM_PID).
//
// Standard output: "window 0x<xid> <pid>" once the window is mapped; with --report, "shown <n> <µs>"
// once frame n is on the server (CLOCK_MONOTONIC µs after a round trip). Standard input, one
// command a line: "resize <w> <h>", "minimise", "close" (the window goes, the process and its sound stay),
// "quit". It ends at the end of its input.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <poll.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "whip-test-endpoint/frame_stamp.h"

namespace {

struct Args {
  std::string title = "velto test window";
  int width = 640, height = 360, fps = 30;
  double tone = 0;
  bool report = false;
};

int64_t monotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// Plays the tone until stop is set; the sound server's own pacing keeps the time.
void playTone(double freq, const std::atomic<bool>& stop) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
  attr.tlength = 100 * 48 * 8;
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "screen-test-window", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                               &attr, &err);
  if (s == nullptr) {
    std::fprintf(stderr, "screen-test-window: no sound: %s\n", pa_strerror(err));
    return;
  }
  std::vector<float> block(480);
  for (int64_t frame = 0; !stop.load(); frame += 240) {
    for (std::size_t i = 0; i < 240; ++i) {
      const double t = static_cast<double>(frame + static_cast<int64_t>(i)) / 48000.0;
      block[i * 2] = block[i * 2 + 1] = 0.5f * static_cast<float>(std::sin(2 * M_PI * freq * t));
    }
    if (pa_simple_write(s, block.data(), block.size() * sizeof(float), &err) < 0) break;
  }
  pa_simple_free(s);
}

class TestWindow {
 public:
  TestWindow(Display* d, const Args& a) : d_(d), fps_(a.fps) {
    const int screen = DefaultScreen(d_);
    win_ = XCreateSimpleWindow(d_, RootWindow(d_, screen), 0, 0, static_cast<unsigned>(a.width),
                               static_cast<unsigned>(a.height), 0, 0, 0);
    XStoreName(d_, win_, a.title.c_str());
    const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    XChangeProperty(d_, win_, XInternAtom(d_, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(a.title.data()), static_cast<int>(a.title.size()));
    const long pid = ::getpid();
    XChangeProperty(d_, win_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XClassHint hint{const_cast<char*>("screen-test-window"), const_cast<char*>("ScreenTestWindow")};
    XSetClassHint(d_, win_, &hint);
    XSelectInput(d_, win_, StructureNotifyMask | ExposureMask);
    gc_ = XCreateGC(d_, win_, 0, nullptr);
    XMapWindow(d_, win_);
    resize(a.width, a.height);
  }

  ::Window Id() const { return win_; }
  bool Open() const { return win_ != 0; }

  void Close() {
    if (win_ == 0) return;
    XFreeGC(d_, gc_);
    XDestroyWindow(d_, win_);
    XSync(d_, False);
    win_ = 0;
  }

  void Minimise() {
    if (win_ != 0) XIconifyWindow(d_, win_, DefaultScreen(d_));
    XFlush(d_);
  }

  void Resize(int w, int h) {
    if (win_ != 0) XResizeWindow(d_, win_, static_cast<unsigned>(w), static_cast<unsigned>(h));
  }

  // Handles the pending events; true once the window is mapped.
  bool Events() {
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (win_ == 0) continue;
      if (ev.type == MapNotify) mapped_ = true;
      if (ev.type == ConfigureNotify && (ev.xconfigure.width != w_ || ev.xconfigure.height != h_)) {
        resize(ev.xconfigure.width, ev.xconfigure.height);
      }
      if (ev.type == Expose) dirtyAll_ = true;
    }
    return mapped_;
  }

  // Renews the counter (the whole picture after a resize or an exposure) and waits until the
  // server has it.
  bool Show(uint16_t n) {
    if (win_ == 0 || !mapped_) return false;
    velto::whiptest::StampCounter(pixels_.data(), w_, h_, n);
    const int rows = dirtyAll_ ? h_ : std::min(h_, std::max(16, h_ / 12));
    XPutImage(d_, win_, gc_, image_, 0, 0, 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(rows));
    dirtyAll_ = false;
    XSync(d_, False);
    return true;
  }

  ~TestWindow() {
    if (image_ != nullptr) {
      image_->data = nullptr;  // the pixels are ours
      XDestroyImage(image_);
    }
    Close();
  }

 private:
  void resize(int w, int h) {
    w_ = w;
    h_ = h;
    pixels_.assign(static_cast<std::size_t>(w) * h * 4, 0);
    velto::whiptest::FillWedge(pixels_.data(), w, h);
    if (image_ != nullptr) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
    const int screen = DefaultScreen(d_);
    image_ = XCreateImage(d_, DefaultVisual(d_, screen), static_cast<unsigned>(DefaultDepth(d_, screen)), ZPixmap, 0,
                          reinterpret_cast<char*>(pixels_.data()), static_cast<unsigned>(w),
                          static_cast<unsigned>(h), 32, 0);
    dirtyAll_ = true;
  }

  Display* d_;
  int fps_;
  ::Window win_ = 0;
  GC gc_{};
  XImage* image_ = nullptr;
  std::vector<uint8_t> pixels_;
  int w_ = 0, h_ = 0;
  bool mapped_ = false;
  bool dirtyAll_ = true;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--title") a.title = v;
    else if (k == "--size") std::sscanf(v.c_str(), "%dx%d", &a.width, &a.height);
    else if (k == "--fps") a.fps = std::max(1, std::atoi(v.c_str()));
    else if (k == "--tone") a.tone = std::atof(v.c_str());
    else if (k == "--report") a.report = v == "1";
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "screen-test-window: no display\n");
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread tone;
  if (args.tone > 0) tone = std::thread([&] { playTone(args.tone, stop); });
  int status = 0;
  {
    TestWindow w(d, args);
    bool announced = false;
    const auto period = std::chrono::microseconds(1'000'000 / args.fps);
    auto next = std::chrono::steady_clock::now();
    std::string input;
    for (uint16_t n = 0;; ++n) {
      if (w.Events() && !announced) {
        std::printf("window 0x%lx %d\n", w.Id(), static_cast<int>(::getpid()));
        announced = true;
      }
      if (w.Show(n) && args.report) std::printf("shown %u %lld\n", n, static_cast<long long>(monotonicUs()));
      next += period;
      // Commands until the next frame is due.
      bool quit = false;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        if (fds[1].revents != 0) w.Events();
        if (fds[0].revents == 0) continue;
        char buf[256];
        const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
        if (got <= 0) {
          quit = true;
          break;
        }
        input.append(buf, static_cast<std::size_t>(got));
        for (auto nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
          std::istringstream line(input.substr(0, nl));
          input.erase(0, nl + 1);
          std::string cmd;
          line >> cmd;
          if (cmd == "resize") {
            int rw = 0, rh = 0;
            line >> rw >> rh;
            if (rw > 0 && rh > 0) w.Resize(rw, rh);
          } else if (cmd == "minimise") {
            w.Minimise();
          } else if (cmd == "close") {
            w.Close();
            std::printf("closed\n");
          } else if (cmd == "quit") {
            quit = true;
          }
        }
        if (quit) break;
      }
      if (quit) break;
      if (std::chrono::steady_clock::now() > next + period * 4) next = std::chrono::steady_clock::now();
    }
  }
  stop = true;
  if (tone.joinable()) tone.join();
  XCloseDisplay(d);
  return status;
}
