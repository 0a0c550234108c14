// A temporary directory shaped like / for the USB and serial-port enumeration: dev/ nodes that
// are symlinks to pseudo-terminals (or any file), and the sysfs folders the enumeration reads
// (sys/class/tty, sys/class/hidraw, sys/devices/... with the USB ids), built with relative
// links as the kernel's own. Point the library at it with VQ_SYSTEM_ROOT. Linux layout; the
// tree is plain files, so it can be built anywhere symlinks can.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vq::test {

class TFakeSystemRoot {
 public:
  TFakeSystemRoot();
  // The tree in a folder of the caller's choice, which must be empty or not exist yet;
  // throws otherwise. The destructor removes what was made, the folder too if made here.
  explicit TFakeSystemRoot(const std::string& folder);
  // Removes the whole tree.
  ~TFakeSystemRoot();
  TFakeSystemRoot(const TFakeSystemRoot&) = delete;
  TFakeSystemRoot& operator=(const TFakeSystemRoot&) = delete;

  const std::string& Root() const { return root_; }
  // dev/<name> is a symlink to target; sys/class/tty/<name> with a device link to a platform
  // device (a port with hardware behind it).
  void AddSerialPort(const std::string& name, const std::string& target);
  // A USB device with a CDC-ACM interface bound to cdc_acm, whose tty is ttyName. Empty strings
  // leave the descriptor file out, as the kernel does for a device without that string.
  void AddCdc(const std::string& ttyName, const std::string& target, std::uint16_t vid, std::uint16_t pid,
              const std::string& serial, const std::string& product = {}, const std::string& manufacturer = {});
  // A USB device with a HID interface whose hidraw node is hidrawName.
  void AddHid(const std::string& hidrawName, const std::string& target, std::uint16_t vid, std::uint16_t pid,
              const std::string& serial, const std::string& product = {}, const std::string& manufacturer = {});
  // Unplug: the class entry, the dev node and the USB device's folder go.
  void Remove(const std::string& name);

 private:
  std::string AddUsbDevice(std::uint16_t vid, std::uint16_t pid, const std::string& serial,
                           const std::string& product, const std::string& manufacturer);
  void AddClassEntry(const std::string& className, const std::string& name, const std::string& deviceFolder,
                     const std::string& target);

  void MakeTree();

  std::string root_;
  bool keepRootFolder_ = false;  // the folder existed before: only its contents are ours
  int nextBus_ = 1;
  // Per added name the folders that Remove deletes besides the class entry and the node.
  std::map<std::string, std::vector<std::string>> owned_;
};

}  // namespace vq::test
