/*
 * Reads input devices through libevdev, takes them from the desktop and passes their frames
 * through FrameRouter to virtual uinput devices. One reader thread waits in epoll on the devices,
 * the udev monitor and an eventfd; it assembles the frames and opens and forgets devices. The
 * public calls come from another thread, and mutex_ guards the router and outputs between the two.
 * If the lock is busy, the reader stashes its frames and delivers them in order after a wake. The
 * outputs must exist before a device is adopted.
 */
#include "platform/evdev/kernel_devices.h"

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <libudev.h>
#include <linux/input.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/evdev/device_rules.h"
#include "platform/linux/stderr_lines.h"

namespace mv::evdev {

namespace {

// These are keys of outputs_ and the values of Frame::source that go with them. The two are fixed;
// each touchpad's own output gets a number from 2 up, which is how forget() tells them apart.
constexpr int kPointerOutput = 0;
constexpr int kKeyboardOutput = 1;
constexpr char kLibrary[] = "kernel input";
using linux_platform::relay;
using linux_platform::say;

std::string errnoText(int error) { return std::strerror(error); }

// The clock that Device sets for its events, so the time of a grab and the time of an event can be
// compared directly.
timeval monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return timeval{now.tv_sec, static_cast<suseconds_t>(now.tv_nsec / 1000)};
}

// A frame counts as motion once, however many moves it holds. Wheel events and moves by zero do
// not count.
bool hasMotion(const Frame& frame) {
  for (const InputEvent& event : frame.events) {
    if (event.type == EV_REL && (event.code == REL_X || event.code == REL_Y) && event.value != 0) return true;
  }
  return false;
}

// Strictly earlier, so equal times give false. Seconds decide first: 5 s and 900 us comes before 6
// s and 100 us.
bool before(const timeval& a, const timeval& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

// A uinput device of the agent's. Remembers the keys it holds down, so that they can be
// released before the devices behind it are let go.
class VirtualDevice {
 public:
  // Null, with `error` set, when uinput refuses.
  static std::unique_ptr<VirtualDevice> create(libevdev* description, std::string& error) {
    libevdev_uinput* uinput = nullptr;
    // With LIBEVDEV_UINPUT_OPEN_MANAGED libevdev opens /dev/uinput itself and closes it on
    // destroy, so there is no descriptor to keep here. A failure comes back as a negative errno.
    const int rc = libevdev_uinput_create_from_device(description, LIBEVDEV_UINPUT_OPEN_MANAGED, &uinput);
    if (rc < 0) {
      error = "cannot make a virtual input device through /dev/uinput: " + errnoText(-rc);
      return nullptr;
    }
    return std::unique_ptr<VirtualDevice>(new VirtualDevice(uinput));
  }
  VirtualDevice(const VirtualDevice&) = delete;
  VirtualDevice& operator=(const VirtualDevice&) = delete;
  ~VirtualDevice() { libevdev_uinput_destroy(uinput_); }

  // The frame and its SYN_REPORT in one write: the kernel passes the frame on as it takes the
  // SYN_REPORT, and one system call instead of one per event is most of the time it spends here.
  void write(const std::vector<InputEvent>& events) {
    // Cleared but kept between calls, so its memory is used again for the next frame.
    buffer_.clear();
    for (const InputEvent& e : events) {
      // Value 2 is the kernel's autorepeat and leaves down_ as it is; only a press (1) and a
      // release (0) change it.
      if (e.type == EV_KEY && e.value == 1) down_.insert(e.code);
      if (e.type == EV_KEY && e.value == 0) down_.erase(e.code);
      buffer_.push_back(kernelEvent(e.type, e.code, e.value));
    }
    buffer_.push_back(kernelEvent(EV_SYN, SYN_REPORT, 0));
    const size_t size = buffer_.size() * sizeof(input_event);
    const ssize_t written = ::write(libevdev_uinput_get_fd(uinput_), buffer_.data(), size);
    // A short write sets no errno, so EIO stands in for it. Said once for each device, since a
    // broken one would fail again with each frame.
    if (written != static_cast<ssize_t>(size) && !reported_) {
      reported_ = true;
      say("kernel input: a virtual device refused events (" + errnoText(written < 0 ? errno : EIO) + ")");
    }
  }

  void releaseAll() {
    if (down_.empty()) return;
    std::vector<InputEvent> ups;
    // Gathered first because write() erases each released code from down_, which must not happen
    // under a loop over it. All the keys go up in one frame.
    for (uint16_t code : down_) ups.push_back(InputEvent{EV_KEY, code, 0});
    write(ups);
  }

  // The input device's sysfs name ("input12"), by which it is known when it shows up.
  std::string sysname() const {
    const char* path = libevdev_uinput_get_syspath(uinput_);
    if (!path) return {};
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
  }

 private:
  explicit VirtualDevice(libevdev_uinput* uinput) : uinput_(uinput) {}
  static input_event kernelEvent(uint16_t type, uint16_t code, int32_t value) {
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    return event;
  }
  libevdev_uinput* const uinput_;
  std::set<uint16_t> down_;
  std::vector<input_event> buffer_;
  bool reported_ = false;
};

struct EvdevFree {
  void operator()(libevdev* dev) const { libevdev_free(dev); }
};
using EvdevPtr = std::unique_ptr<libevdev, EvdevFree>;

// One opened event node.
class Device final : public GrabbableDevice {
 public:
  Device(int fd, EvdevPtr evdev, std::string node, DeviceRole role, int output)
      : fd_(fd), evdev_(std::move(evdev)), node_(std::move(node)), role_(role), frames_(output), gate_(*this) {
    // Event nodes stamp with the wall clock unless told otherwise. owns() compares these times
    // with monotonicNow(), so both have to use this clock.
    libevdev_set_clock_id(evdev_.get(), CLOCK_MONOTONIC);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() override {
    // The gate is told first, while evdev_ and the descriptor still work for an ungrab. Freeing a
    // libevdev device does not close its descriptor, so that is done here, last.
    gate_.want(false);
    evdev_.reset();
    close(fd_);
  }

  bool anyKeyDown() override {
    // Asks libevdev's record of the device, not the kernel, so the answer is as fresh as the last
    // event read. The range covers mouse buttons as well as keys.
    for (unsigned code = 0; code <= KEY_MAX; ++code) {
      if (libevdev_has_event_code(evdev_.get(), EV_KEY, code) && libevdev_get_event_value(evdev_.get(), EV_KEY, code)) {
        return true;
      }
    }
    return false;
  }

  bool setGrab(bool on) override {
    // Noted before the grab and not after it, or a frame arriving in between would look older than
    // the grab and owns() would disown it.
    if (on) grabbedAt_ = monotonicNow();
    // Let go of even when the ungrab fails: the device is gone then.
    const bool done = libevdev_grab(evdev_.get(), on ? LIBEVDEV_GRAB : LIBEVDEV_UNGRAB) == 0;
    if (done || !on) relay(kLibrary, std::string(on ? "took " : "let go of ") + name() + " (" + node_ + ")");
    return done;
  }

  int fd() const { return fd_; }
  libevdev* evdev() const { return evdev_.get(); }
  const std::string& node() const { return node_; }
  std::string name() const { return libevdev_get_name(evdev_.get()); }
  DeviceRole role() const { return role_; }
  FrameAssembler& frames() { return frames_; }
  GrabGate& gate() { return gate_; }
  // Whether a frame that ended at `time` is the agent's: the device was taken before it.
  bool owns(const timeval& time) const { return gate_.grabbed() && !before(time, grabbedAt_); }

 private:
  const int fd_;
  EvdevPtr evdev_;
  const std::string node_;
  const DeviceRole role_;
  FrameAssembler frames_;
  GrabGate gate_;
  timeval grabbedAt_{};
};

bool hasAll(libevdev* dev, unsigned type, std::initializer_list<unsigned> codes) {
  for (unsigned code : codes) {
    if (!libevdev_has_event_code(dev, type, code)) return false;
  }
  return true;
}

DeviceCaps capsOf(libevdev* dev, udev_device* device) {
  DeviceCaps caps;
  caps.name = libevdev_get_name(dev) ? libevdev_get_name(dev) : "";
  // A device may have no physical path; libevdev then gives null, which a std::string must not be
  // assigned.
  caps.phys = libevdev_get_phys(dev) ? libevdev_get_phys(dev) : "";
  // The name wanted is the parent's (\"input12\"), not the event node's (\"event7\"), because that
  // is the form VirtualDevice::sysname() gives for the devices made here. The parent belongs to
  // `device` and is not released separately.
  if (udev_device* parent = udev_device_get_parent_with_subsystem_devtype(device, "input", nullptr)) {
    caps.sysname = udev_device_get_sysname(parent);
  }
  caps.relXY = hasAll(dev, EV_REL, {REL_X, REL_Y});
  caps.middle = libevdev_has_event_code(dev, EV_KEY, BTN_MIDDLE);
  caps.buttonpad = libevdev_has_property(dev, INPUT_PROP_BUTTONPAD);
  caps.direct = libevdev_has_property(dev, INPUT_PROP_DIRECT);
  if (const char* touchpad = udev_device_get_property_value(device, "ID_INPUT_TOUCHPAD")) {
    caps.touchpad = std::strcmp(touchpad, "1") == 0;
  } else {  // no udev database: what udev's input_id would have said
    caps.touchpad = !caps.direct && libevdev_has_event_code(dev, EV_ABS, ABS_X) &&
                    libevdev_has_event_code(dev, EV_KEY, BTN_TOOL_FINGER);
  }
  // All five are needed, so a device with just a few keys, such as a power button, does not count
  // as a keyboard.
  caps.keyboard = hasAll(dev, EV_KEY, {KEY_ESC, KEY_A, KEY_Z, KEY_SPACE, KEY_ENTER});
  return caps;
}

// start() fills the members before the reader thread exists; from then on that thread alone opens
// and forgets devices, while the public calls reach only the router, the outputs and the atomics.
// The destructor joins the thread before it takes anything apart.
class Devices final : public KernelDevices, private FrameSink {
 public:
  Devices(RouterFilter& filter, std::function<void()> wakeMain) : router_(filter, *this), wakeMain_(std::move(wakeMain)) {}
  Devices(const Devices&) = delete;
  Devices& operator=(const Devices&) = delete;

  ~Devices() override {
    // There is no thread to join if start() failed early. stop_ is set before the poke, so that
    // the reader sees it once it wakes from epoll_wait().
    if (reader_.joinable()) {
      stop_ = true;
      poke();
      reader_.join();
    }
    std::lock_guard lock(mutex_);
    router_.setFiltering(false);  // a press held back goes on
    // Done after the router has let its last frame out and before the real devices are let go, so
    // that no key stays down on a virtual device.
    for (auto& [source, output] : outputs_) output->releaseAll();
    devices_.clear();
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
    for (int fd : {epoll_, wake_}) {
      if (fd >= 0) close(fd);
    }
  }

  // On failure it returns with whatever was made so far; the destructor tests each member and
  // cleans up.
  bool start(std::string& error) {
    udev_ = udev_new();
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!udev_ || epoll_ < 0 || wake_ < 0) {
      error = "cannot set up the kernel input reader: " + errnoText(errno);
      return false;
    }
    // The \"udev\" source announces a device after udev has processed it, when its properties are
    // in place. Without a monitor the devices already present still work, but later ones go
    // unnoticed.
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_) {
      udev_monitor_filter_add_match_subsystem_devtype(monitor_, "input", nullptr);
      if (udev_monitor_enable_receiving(monitor_) != 0) {
        udev_monitor_unref(monitor_);
        monitor_ = nullptr;
      }
    }
    // Listed after the monitor has begun to receive, so a device plugged in between the two is not
    // missed.
    std::vector<std::pair<std::string, udev_device*>> present;
    enumerate(present);
    std::string openError;
    std::vector<Candidate> candidates;
    for (auto& [node, device] : present) {
      if (auto candidate = probe(node, device, openError)) candidates.push_back(std::move(*candidate));
      udev_device_unref(device);
    }
    // Comes between probing and adopting: the outputs copy the candidates' codes, and an adopted
    // device needs an output to write to.
    if (!makeOutputs(candidates, error)) return false;
    // Finding no device is no failure, as one may be plugged in later. Finding none when a node
    // could not be opened is, and the first such error is reported.
    if (candidates.empty() && !openError.empty()) {
      error = openError;
      return false;
    }
    {
      std::lock_guard lock(mutex_);
      for (Candidate& candidate : candidates) adopt(std::move(candidate));
    }
    watch(wake_);
    if (monitor_) watch(udev_monitor_get_fd(monitor_));
    // Started last, when the outputs, devices and wake descriptor are all in place for it.
    reader_ = std::thread([this] { readLoop(); });
    return true;
  }

  void drain() override {
    RouterLock lock(*this);
    router_.drain();
  }
  bool letPressThrough() override {
    RouterLock lock(*this);
    return router_.letPressThrough();
  }
  void keepPress() override {
    RouterLock lock(*this);
    router_.keepPress();
  }
  void setFiltering(bool on) override {
    RouterLock lock(*this);
    router_.setFiltering(on);
  }
  void setKeyInterest(const std::vector<uint16_t>& keys) override {
    {
      RouterLock lock(*this);
      router_.setKeyInterest(keys);
    }
    // exchange() gives the old wish, so the reader is poked only when it turns: from no keys to
    // Esc it is, from Esc to Esc it is not. The reader opens and closes the keyboards itself,
    // because devices_ changes on its thread.
    if (wantKeyboards_.exchange(!keys.empty()) != !keys.empty()) poke();
  }
  void postButton(uint16_t code, bool down) override {
    RouterLock lock(*this);
    // Goes straight to the virtual pointer, past the router, so the filter is not asked about the
    // agent's own clicks.
    emit(Frame{kPointerOutput, {InputEvent{EV_KEY, code, down ? 1 : 0}}});
  }
  // Read without the lock; relaxed order is enough because no other data is passed along with the
  // count.
  uint64_t motions() const override { return motions_.load(std::memory_order_relaxed); }

 private:
  // An opened device not taken yet.
  struct Candidate {
    int fd;
    EvdevPtr evdev;
    std::string node;
    DeviceRole role;
  };

  // The router's lock for the calls of the helper's main thread, which may hold it while the
  // agent's verdict is due. The reader thread does not wait for it meanwhile: it keeps reading
  // the devices (their kernel buffers hold a few frames only, and an overflow loses whole
  // clicks) and stashes the frames, which it hands the router once woken after this lock goes.
  class RouterLock {
   public:
    explicit RouterLock(Devices& devices) : devices_(devices), lock_(devices.mutex_) {}
    RouterLock(const RouterLock&) = delete;
    RouterLock& operator=(const RouterLock&) = delete;
    ~RouterLock() {
      // Unlocked before the poke, or the reader could wake, fail to get the lock and stash again.
      // In a nested call the outer lock is still held then, but its own RouterLock pokes once more
      // if frames are still stashed.
      lock_.unlock();
      if (devices_.stashed_.load()) devices_.poke();
    }

   private:
    Devices& devices_;
    std::unique_lock<std::recursive_mutex> lock_;
  };

  // Reader thread: the frames read, in order, to the router when its lock is free at once;
  // else kept for later, behind the ones kept already.
  void route(std::vector<std::pair<Frame, SourceKind>> frames) {
    // Only tried, never waited for. The mutex is recursive, so a caller on this thread that holds
    // it already gets through.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      for (auto& frame : frames) stash_.push_back(std::move(frame));
      stashed_ = !stash_.empty();
      return;
    }
    // The stash goes first: if frames 1 and 2 were kept back, 3 must follow them, or a release
    // could overtake its press. Called with no frames, this just delivers the stash.
    for (auto& [frame, kind] : stash_) router_.onFrame(std::move(frame), kind);
    stash_.clear();
    stashed_ = false;
    for (auto& [frame, kind] : frames) router_.onFrame(std::move(frame), kind);
  }

  // FrameSink, under mutex_.
  void emit(const Frame& frame) override {
    // A frame whose output has been forgotten meanwhile is dropped.
    if (auto it = outputs_.find(frame.source); it != outputs_.end()) it->second->write(frame.events);
  }
  void wakeMain() override { wakeMain_(); }

  // Pokes add up in the eventfd's counter, so several may come out as one wake. That is why the
  // reader does all its wake work each time, whatever the poke was for.
  void poke() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wake_, &one, sizeof one);
  }

  // Level-triggered: a descriptor with something left to read is reported again by the next
  // epoll_wait().
  void watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  // Each device put into `present` carries a reference that the caller must drop; one without a
  // node is released here.
  void enumerate(std::vector<std::pair<std::string, udev_device*>>& present) {
    udev_enumerate* list = udev_enumerate_new(udev_);
    if (!list) return;
    udev_enumerate_add_match_subsystem(list, "input");
    udev_enumerate_add_match_sysname(list, "event*");
    udev_enumerate_scan_devices(list);
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(list)) {
      // The name of an entry in this list is the device's path in sysfs.
      udev_device* device = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
      if (!device) continue;
      if (const char* node = udev_device_get_devnode(device)) {
        present.emplace_back(node, device);
      } else {
        udev_device_unref(device);
      }
    }
    udev_enumerate_unref(list);
  }

  // Opens `node` and reads what it is; keyboards are closed again until they are wanted.
  std::optional<Candidate> probe(const std::string& node, udev_device* device, std::string& openError) {
    // Non-blocking, since readDevice() reads until it is told -EAGAIN. The descriptor passes as a
    // bare number to the Candidate, and adopt() then closes it or gives it to a Device.
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (openError.empty()) openError = "cannot open " + node + ": " + errnoText(errno);
      return std::nullopt;
    }
    libevdev* raw = nullptr;
    if (libevdev_new_from_fd(fd, &raw) != 0) {
      close(fd);
      return std::nullopt;
    }
    EvdevPtr evdev(raw);
    const DeviceRole role = classify(capsOf(raw, device), ownSysnames_);
    if (role == DeviceRole::kNone) {
      close(fd);
      return std::nullopt;
    }
    // Noted even if adopt() closes it again for now: updateKeyboards() opens keyboards later from
    // these nodes.
    if (role == DeviceRole::kKeyboard) keyboards_.insert(node);
    return Candidate{fd, std::move(evdev), node, role};
  }

  static void enable(libevdev* description, unsigned type, unsigned from, unsigned to) {
    for (unsigned code = from; code <= to; ++code) libevdev_enable_event_code(description, type, code, nullptr);
  }

  // The virtual pointer and keyboard, with what the devices present have beyond the usual.
  bool makeOutputs(const std::vector<Candidate>& present, std::string& error) {
    EvdevPtr pointer(libevdev_new());
    libevdev_set_name(pointer.get(), (std::string(kVirtualNamePrefix) + "pointer").c_str());
    libevdev_set_id_bustype(pointer.get(), BUS_VIRTUAL);
    libevdev_enable_property(pointer.get(), INPUT_PROP_POINTER);
    enable(pointer.get(), EV_KEY, BTN_LEFT, BTN_TASK);
    for (unsigned code : {REL_X, REL_Y, REL_HWHEEL, REL_WHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES}) {
      libevdev_enable_event_code(pointer.get(), EV_REL, code, nullptr);
    }
    EvdevPtr keyboard(libevdev_new());
    libevdev_set_name(keyboard.get(), (std::string(kVirtualNamePrefix) + "keyboard").c_str());
    libevdev_set_id_bustype(keyboard.get(), BUS_VIRTUAL);
    enable(keyboard.get(), EV_KEY, KEY_ESC, KEY_MICMUTE);
    for (const Candidate& candidate : present) {
      libevdev* into = candidate.role == DeviceRole::kKeyboard ? keyboard.get() : pointer.get();
      // A touchpad gets a virtual device of its own in adopt(), so its codes are not mixed in
      // here.
      if (candidate.role == DeviceRole::kTouchpad) continue;
      // A uinput device's codes are fixed once it is made. A mouse's extra button has to be
      // enabled now, or its events could not pass later.
      for (unsigned type : {EV_KEY, EV_REL}) {
        for (unsigned code = 0; code <= (type == EV_KEY ? KEY_MAX : REL_MAX); ++code) {
          if (libevdev_has_event_code(candidate.evdev.get(), type, code)) libevdev_enable_event_code(into, type, code, nullptr);
        }
      }
    }
    auto pointerOut = VirtualDevice::create(pointer.get(), error);
    if (!pointerOut) return false;
    auto keyboardOut = VirtualDevice::create(keyboard.get(), error);
    if (!keyboardOut) return false;
    // The monitor will announce these two like any other device. classify() is given their names,
    // so that they can be told from real ones and the output is not read back as input.
    ownSysnames_.push_back(pointerOut->sysname());
    ownSysnames_.push_back(keyboardOut->sysname());
    std::lock_guard lock(mutex_);
    outputs_[kPointerOutput] = std::move(pointerOut);
    outputs_[kKeyboardOutput] = std::move(keyboardOut);
    return true;
  }

  // Under mutex_: the candidate becomes one of the devices read; taken when its role says so.
  void adopt(Candidate candidate) {
    int output = kPointerOutput;
    if (candidate.role == DeviceRole::kKeyboard) {
      if (!wantKeyboards_) {
        close(candidate.fd);
        return;
      }
      output = kKeyboardOutput;
    } else if (candidate.role == DeviceRole::kTouchpad) {
      std::string error;
      // Made from the touchpad's own description, because its absolute positions mean something
      // only with the same axes and ranges.
      auto twin = VirtualDevice::create(candidate.evdev.get(), error);
      if (!twin) {
        say(error + "; the touchpad " + std::string(libevdev_get_name(candidate.evdev.get())) + " is left alone");
        close(candidate.fd);
        return;
      }
      // Numbers are not used again: if touchpad 2 goes, the next one is 3, so a frame still kept
      // for the old one cannot come out of the new one.
      output = nextOutput_++;
      ownSysnames_.push_back(twin->sysname());
      outputs_[output] = std::move(twin);
    }
    const int fd = candidate.fd;
    auto device = std::make_unique<Device>(fd, std::move(candidate.evdev), candidate.node, candidate.role, output);
    // Before the thread starts this is skipped, and readLoop() watches the devices adopted by
    // then.
    if (epoll_ >= 0 && reader_.joinable()) watch(fd);
    // This need not grab the device at once; readDevice() calls settle() after its reads for as
    // long as it is not grabbed.
    device->gate().want(true);
    devices_[fd] = std::move(device);
  }

  // The caller holds mutex_. The descriptor leaves epoll before the Device closes it, as its
  // number may be given out again straight away. A touchpad's own output goes with it; the shared
  // pointer and keyboard stay.
  void forget(int fd) {
    auto it = devices_.find(fd);
    if (it == devices_.end()) return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    const int output = it->second->frames().source();
    devices_.erase(it);
    if (output > kKeyboardOutput) outputs_.erase(output);
  }

  void readLoop() {
    for (const auto& [fd, device] : devices_) watch(fd);
    epoll_event events[16];
    while (!stop_) {
      const int count = epoll_wait(epoll_, events, 16, -1);
      // An interrupted wait gives -1, so the loop below has nothing to do and the wait begins
      // again.
      if (count < 0 && errno != EINTR) break;
      for (int i = 0; i < count && !stop_; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_) {
          uint64_t value = 0;
          [[maybe_unused]] ssize_t got = read(wake_, &value, sizeof value);
          // With no new frames, this delivers what was stashed while the lock was busy.
          route({});
          updateKeyboards();
        } else if (monitor_ && fd == udev_monitor_get_fd(monitor_)) {
          onHotplug();
        } else {
          readDevice(fd);
        }
      }
    }
  }

  void readDevice(int fd) {
    auto it = devices_.find(fd);  // devices_ changes on this thread only
    // An earlier event of the same epoll batch may have led to this device being forgotten.
    if (it == devices_.end()) return;
    Device& device = *it->second;
    const SourceKind kind = device.role() == DeviceRole::kKeyboard ? SourceKind::kKeyboard : SourceKind::kPointer;
    std::vector<std::pair<Frame, SourceKind>> frames;
    bool gone = false;
    input_event event{};
    for (;;) {
      // After a SYN_DROPPED libevdev hands out the differences in state only when asked with the
      // sync flag, so the flag follows the assembler from one event to the next.
      const unsigned flag = device.frames().resyncing() ? LIBEVDEV_READ_FLAG_SYNC : LIBEVDEV_READ_FLAG_NORMAL;
      const int rc = libevdev_next_event(device.evdev(), flag, &event);
      std::optional<Frame> frame;
      if (rc == LIBEVDEV_READ_STATUS_SUCCESS || rc == LIBEVDEV_READ_STATUS_SYNC) {
        if (event.type == EV_SYN && event.code == SYN_DROPPED) {
          relay(kLibrary, device.name() + " (" + device.node() + ") overflowed its buffer; its state is read again");
        }
        frame = device.frames().add(InputEvent{event.type, event.code, event.value});
        if (frame && !device.owns(event.time)) frame.reset();  // the desktop had it
      } else if (rc == -EAGAIN) {
        // Here -EAGAIN means the resync is complete, or that there is nothing more to read. A
        // resync has no closing event whose time owns() could test, so whether the device is
        // grabbed decides. If events are still waiting, epoll reports the device again.
        if (auto resynced = device.frames().endResync(); resynced && device.gate().grabbed()) {
          frames.emplace_back(std::move(*resynced), kind);
        }
        break;
      } else {
        gone = true;  // unplugged (ENODEV), or unreadable
        break;
      }
      if (frame && kind == SourceKind::kPointer) {
        addHighResolutionWheel(*frame);
        // Counted before routing, so motions() also covers frames that are only stashed while a
        // verdict is awaited.
        if (hasMotion(*frame)) motions_.fetch_add(1, std::memory_order_relaxed);
      }
      if (frame) frames.emplace_back(std::move(*frame), kind);
    }
    // The frames of one wake go together, so the lock is tried for once and not for each frame.
    if (!frames.empty()) route(std::move(frames));
    if (gone) {
      // Waits for the lock, unlike ordinary reading: the stash has to be empty before forget() may
      // remove the output its frames are meant for.
      std::lock_guard lock(mutex_);
      route({});  // what it sent before it went comes first
      forget(fd);
      // `device` refers to what forget() has just destroyed, so the line below must not be
      // reached.
      return;
    }
    if (!device.gate().grabbed()) device.gate().settle();
  }

  void onHotplug() {
    udev_device* device = udev_monitor_receive_device(monitor_);
    if (!device) return;
    const char* action = udev_device_get_action(device);
    const char* node = udev_device_get_devnode(device);
    const char* sysname = udev_device_get_sysname(device);
    // udev announces the parent (\"input12\") as well as the event node (\"event7\"); only the
    // event node can be read.
    if (action && node && sysname && std::strncmp(sysname, "event", 5) == 0) {
      if (std::strcmp(action, "add") == 0) {
        std::string ignored;
        if (auto candidate = probe(node, device, ignored)) {
          std::lock_guard lock(mutex_);
          adopt(std::move(*candidate));
        }
      } else if (std::strcmp(action, "remove") == 0) {
        std::lock_guard lock(mutex_);
        // Taken off the list whether it is open or not, or updateKeyboards() would keep trying a
        // node that is gone.
        keyboards_.erase(node);
        for (const auto& [fd, open] : devices_) {
          if (open->node() == node) {
            // forget() erases the entry this loop stands on, so the loop has to end right after
            // it.
            forget(fd);
            break;
          }
        }
      }
    }
    udev_device_unref(device);
  }

  // Reader thread: the keyboards opened and taken, or released and closed, as wanted now.
  void updateKeyboards() {
    const bool want = wantKeyboards_;
    std::lock_guard lock(mutex_);
    std::set<std::string> open;
    // Collected here and forgotten after the loop, because forget() erases from devices_.
    std::vector<int> release;
    for (const auto& [fd, device] : devices_) {
      if (device->role() != DeviceRole::kKeyboard) continue;
      open.insert(device->node());
      if (!want) release.push_back(fd);
    }
    if (!want) {
      // Released while the virtual keyboard can still be told: once the real keyboards are let go,
      // the later release of a held key no longer comes this way.
      outputs_[kKeyboardOutput]->releaseAll();
      for (int fd : release) forget(fd);
      return;
    }
    for (const std::string& node : keyboards_) {
      // This runs on each wake, also those meant for the stash, so a keyboard that is open already
      // must not be opened twice.
      if (open.count(node)) continue;
      // \"/dev/input/event7\" becomes \"event7\", the name udev knows it by. Without a slash, npos
      // + 1 wraps to 0 and the whole string is used.
      udev_device* device = udev_device_new_from_subsystem_sysname(udev_, "input", node.substr(node.rfind('/') + 1).c_str());
      std::string ignored;
      if (device) {
        // probe() inserts the node into keyboards_ again while this loop runs over it; it is there
        // already, so the set does not change.
        if (auto candidate = probe(node, device, ignored)) adopt(std::move(*candidate));
        udev_device_unref(device);
      }
    }
  }

  // Recursive because calls come back on the same thread: a verdict awaited inside drain() may
  // bring a letPressThrough(), and readDevice() calls route() with the lock held.
  std::recursive_mutex mutex_;
  FrameRouter router_;                                    // under mutex_
  std::map<int, std::unique_ptr<VirtualDevice>> outputs_;  // under mutex_
  std::map<int, std::unique_ptr<Device>> devices_;         // by fd; under mutex_
  std::set<std::string> keyboards_;                        // event nodes of the keyboards
  std::vector<std::string> ownSysnames_;
  int nextOutput_ = kKeyboardOutput + 1;
  std::function<void()> wakeMain_;
  std::atomic<bool> wantKeyboards_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> motions_{0};
  std::vector<std::pair<Frame, SourceKind>> stash_;  // reader thread; see RouterLock
  std::atomic<bool> stashed_{false};
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  int epoll_ = -1;
  int wake_ = -1;
  std::thread reader_;
};

}  // namespace

std::unique_ptr<KernelDevices> KernelDevices::open(RouterFilter& filter, std::function<void()> wakeMain,
                                                   std::string& error) {
  auto devices = std::make_unique<Devices>(filter, std::move(wakeMain));
  // If this fails, the half-made object is destroyed on return, and its destructor closes what had
  // been opened.
  if (!devices->start(error)) return nullptr;
  return devices;
}

}  // namespace mv::evdev
