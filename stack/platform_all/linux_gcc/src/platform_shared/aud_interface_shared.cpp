// The network interface list of Linux and the lookups built on it.
//
// Links come from getifaddrs(): each AF_PACKET entry gives the index, the
// hardware type and the MAC address. What kind of link it is, whether it is
// up and how fast it runs come from sysfs (<root>/<name>/uevent, carrier,
// speed, wireless/, device), whose root tests may replace; an entry counts
// only when its ifindex and address match the link.
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aud_allocation_guard.h"
#include "aud_env.h"
#include "aud_interface.h"
#include "aud_log.h"

namespace {

constexpr const char *default_sysfs_root = "/sys/class/net";
// The fixed MAC address of a host-internal bridge link: never a Daved link.
constexpr uint8_t internal_bridge_mac[6] = {0xac, 0xde, 0x48, 0x00, 0x11, 0x22};

// Guards sysfs_root, which aud_interface_set_sysfs_root() may replace while another thread is
// listing interfaces.
std::mutex sysfs_root_mutex;
std::string sysfs_root = default_sysfs_root;

// Returns a copy, because a reference would still be in use after the lock is released.
std::string current_sysfs_root() {
  std::lock_guard<std::mutex> lock(sysfs_root_mutex);
  return sysfs_root;
}

// The interface name is used as a path component under the sysfs root.
bool is_safe_name(const char *name) {
  // strnlen() stops at IFNAMSIZ, so a name with no terminator in that range is refused before
  // strchr() and strcmp() could run past it.
  size_t len = strnlen(name, IFNAMSIZ);
  return len > 0 && len < IFNAMSIZ && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

struct FreeIfaddrs {
  void operator()(ifaddrs *list) const { freeifaddrs(list); }
};

// Closes the descriptor on every return path; a negative one, from a failed socket(), is left
// alone.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

// One interface's folder in sysfs.
class SysfsEntry {
 public:
  SysfsEntry(std::string root, const char *name) : dir_(std::move(root) + "/" + name) {}

  // Returns at most 511 bytes, without the newline that ends a sysfs attribute: "1\n" becomes "1".
  // No value means that the file could not be opened or read; an empty file gives an empty string
  // instead.
  std::optional<std::string> read(const char *file) const {
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen((dir_ + "/" + file).c_str(), "re"), &std::fclose);
    if (!f) {
      return std::nullopt;
    }
    char buf[512];
    size_t got = std::fread(buf, 1, sizeof buf - 1, f.get());
    // Opening can succeed where reading fails: the kernel refuses to read carrier, for one, while
    // the interface is down.
    if (std::ferror(f.get())) {
      return std::nullopt;
    }
    std::string text(buf, got);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
      text.pop_back();
    }
    return text;
  }

  // The whole text must be one decimal number in range: "1000" gives 1000, while "12x" and an
  // empty file give no value. errno is cleared first because strtol() sets it on overflow but does
  // not reset it on success.
  std::optional<long> read_number(const char *file) const {
    std::optional<std::string> text = read(file);
    if (!text || text->empty()) {
      return std::nullopt;
    }
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text->c_str(), &end, 10);
    if (end == text->c_str() || *end != '\0' || errno != 0) {
      return std::nullopt;
    }
    return value;
  }

  // Names and indexes repeat across network namespaces: the entry is this
  // link's only when its index and its MAC address both match.
  bool describes(const sockaddr_ll &ll) const {
    std::optional<long> index = read_number("ifindex");
    std::optional<std::string> address = read("address");
    if (!index || *index != ll.sll_ifindex || !address) {
      return false;
    }
    // Rebuilds the address as sysfs prints it, in lower-case pairs joined by colons: the bytes
    // 0x02 0xAB become "02:ab". The loop is also bounded by the size of sll_addr, whatever length
    // the entry claims.
    std::string expected;
    for (unsigned i = 0; i < ll.sll_halen && i < sizeof ll.sll_addr; ++i) {
      char byte[4];
      std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : ":%02x", ll.sll_addr[i]);
      expected += byte;
    }
    return *address == expected;
  }

  bool has(const char *child) const {
    struct stat st;
    return stat((dir_ + "/" + child).c_str(), &st) == 0;
  }

  // Looks through uevent line by line for one that begins with the key:
  // "INTERFACE=wlan0\nDEVTYPE=wlan" gives "wlan". The result is empty when the file or the line is
  // missing.
  std::string devtype() const {
    std::optional<std::string> uevent = read("uevent");
    if (!uevent) {
      return {};
    }
    constexpr std::string_view key = "DEVTYPE=";
    size_t start = 0;
    while (start < uevent->size()) {
      size_t end = uevent->find('\n', start);
      if (end == std::string::npos) {
        end = uevent->size();
      }
      std::string_view line(uevent->data() + start, end - start);
      if (line.substr(0, key.size()) == key) {
        // The view points into uevent, which dies on return, so the value is copied out.
        return std::string(line.substr(key.size()));
      }
      start = end + 1;
    }
    return {};
  }

 private:
  std::string dir_;
};

// The defaults describe a link Daved must not use: no kind, down, speed 0. ethernet_facts()
// returns them unchanged for the links it rules out.
struct LinkFacts {
  int kind = AUD_INTERFACE_KIND_NONE;
  bool link_up = false;
  int speed = 0;
};

bool starts_with(const char *name, const char *prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// env is null when the list was asked for through aud_interface_list(); nothing is logged then.
void log_media_failure(aud_env *env, const char *name, aud_error_t code) {
  if (env == nullptr || env->log == nullptr) {
    return;
  }
  aud_errbuf_t buf;
  aud_log(env->log, AUD_LOGLEVEL_WARNING, "%s: couldn't get media interface properties for '%s': %s (%d)",
          "aud_interface_list_with_env", name, aud_error_message(code, buf), code);
}

// Works from the most specific answer to the least. The entry must be proved to belong to this
// link before any other attribute is read, or the facts of a namesake in another network namespace
// would be reported.
LinkFacts ethernet_facts(aud_env *env, const ifaddrs &link, const sockaddr_ll &ll) {
  LinkFacts facts;
  // Returning the defaults does not drop the link from the list: it gets a record, but one that
  // fill_record() marks as not usable.
  if (ll.sll_halen == 6 && std::memcmp(ll.sll_addr, internal_bridge_mac, 6) == 0) {
    return facts;
  }
  const std::string root = current_sysfs_root();
  SysfsEntry entry(root, link.ifa_name);
  if (!is_safe_name(link.ifa_name) || !entry.describes(ll)) {
    // No entry of this interface: sysfs is missing, or shows another
    // network namespace. The link still counts, as far as its flags tell.
    log_media_failure(env, link.ifa_name, AUD_ERR_NOTFOUND);
    facts.kind = AUD_INTERFACE_KIND_OTHER;
    facts.link_up = (link.ifa_flags & IFF_RUNNING) != 0;
    return facts;
  }
  const std::string devtype = entry.devtype();
  if (devtype == "wlan" || entry.has("wireless") || entry.has("phy80211")) {
    // Links of the system's own wireless services, not for Daved.
    if (starts_with(link.ifa_name, "awd") || starts_with(link.ifa_name, "p2p")) {
      return facts;
    }
    facts.kind = AUD_INTERFACE_KIND_WIRELESS;
    // Carrier is not consulted for wireless links; fill_record() still requires IFF_UP and
    // IFF_RUNNING before it calls the link usable.
    facts.link_up = true;
    return facts;
  }
  if (devtype == "bridge" || devtype == "vlan" || devtype == "bond") {
    facts.kind = AUD_INTERFACE_KIND_OTHER;
    facts.link_up = true;
    return facts;
  }
  // Backed by a device: wired Ethernet; otherwise a virtual Ethernet link.
  facts.kind = entry.has("device") ? AUD_INTERFACE_KIND_ETHERNET : AUD_INTERFACE_KIND_OTHER;
  // The kernel gives -1 for an unknown speed, which becomes 0 here like a missing or unreadable
  // one. The upper bound keeps the cast to int in range.
  std::optional<long> speed = entry.read_number("speed");
  facts.speed = speed && *speed > 0 && *speed <= INT32_MAX ? static_cast<int>(*speed) : 0;
  std::optional<long> carrier = entry.read_number("carrier");
  // Carrier decides when it can be read; without it, a known speed counts as a sign of a link.
  // Carrier 0 with speed 1000 therefore ends as down with speed 0.
  facts.link_up = carrier ? *carrier == 1 : facts.speed != 0;
  if (!facts.link_up) {
    facts.speed = 0;
  }
  return facts;
}

// getifaddrs() yields one entry per address, so an interface can appear several times. Taking only
// its AF_PACKET entry gives one record per link; the IPv4 entries are picked up later by
// fill_record().
bool is_candidate(const ifaddrs &entry) {
  if (entry.ifa_addr == nullptr || entry.ifa_addr->sa_family != AF_PACKET || entry.ifa_name == nullptr) {
    return false;
  }
  const auto &ll = *reinterpret_cast<const sockaddr_ll *>(entry.ifa_addr);
  if (ll.sll_hatype == ARPHRD_LOOPBACK) {
    return true;
  }
  // The name is also put to the kernel again, so an interface that has gone since the list was
  // taken is left out.
  return ll.sll_hatype == ARPHRD_ETHER && aud_osx_is_available_and_visible_ethernet_interface(entry.ifa_name);
}

// Builds one record from a link's AF_PACKET entry. all must be the list that link comes from, as
// the IPv4 address and netmask are found by searching it for the same name.
void fill_record(aud_env *env, const ifaddrs *all, const ifaddrs &link, aud_interface &out) {
  const auto &ll = *reinterpret_cast<const sockaddr_ll *>(link.ifa_addr);
  LinkFacts facts;
  if (ll.sll_hatype == ARPHRD_LOOPBACK) {
    facts.kind = AUD_INTERFACE_KIND_LOOPBACK;
    facts.link_up = true;
  } else {
    facts = ethernet_facts(env, link, ll);
  }
  // Clearing the record first leaves the MAC address all zero when the hardware address is not 6
  // bytes long.
  std::memset(&out, 0, sizeof out);
  std::snprintf(out.name, sizeof out.name, "%s", link.ifa_name);
  out.kind = facts.kind;
  out.link_speed = facts.speed;
  out.loopback = (link.ifa_flags & IFF_LOOPBACK) != 0;
  out.multicast = (link.ifa_flags & IFF_MULTICAST) != 0;
  if (ll.sll_halen == 6) {
    std::memcpy(out.mac, ll.sll_addr, 6);
  }
  out.index = ll.sll_ifindex != 0 ? ll.sll_ifindex : static_cast<int>(if_nametoindex(link.ifa_name));
  // link_up alone is not enough: the interface must also be enabled (IFF_UP) and running.
  out.usable = facts.link_up && (link.ifa_flags & IFF_UP) && (link.ifa_flags & IFF_RUNNING);
  aud_sockaddr_init_null(&out.address);
  aud_sockaddr_init_null(&out.netmask);
  // The first IPv4 address wins and further ones are not reported. A link without any keeps both
  // null addresses set above, yet can still be usable.
  for (const ifaddrs *a = all; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET && a->ifa_name != nullptr &&
        std::strncmp(a->ifa_name, link.ifa_name, AUD_INTERFACE_NAME_SIZE - 1) == 0) {
      aud_sockaddr_init_inaddr(&out.address, &reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr,
                               0);
      if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET) {
        aud_sockaddr_init_inaddr(&out.netmask,
                                 &reinterpret_cast<const sockaddr_in *>(a->ifa_netmask)->sin_addr, 0);
      }
      break;
    }
  }
}

// Runs fn over the current list; the list is freed afterwards.
template <typename Fn>
aud_error_t with_list(Fn fn) {
  // If listing fails, fn does not run and the error is passed on. An empty list is no error: fn
  // then gets a null pointer and a count of 0. Whatever fn wants to keep it must copy, since its
  // pointers die with the list.
  aud_interface *list = nullptr;
  unsigned count = 0;
  aud_error_t result = aud_interface_list(&list, &count);
  if (result != AUD_SUCCESS) {
    return result;
  }
  std::unique_ptr<aud_interface, void (*)(aud_interface *)> owned(list, &aud_interface_list_free);
  return fn(list, count);
}

}  // namespace

extern "C" {

// Null restores the default root. ethernet_facts() fetches the root anew for each link, so the
// change applies from the next link examined.
void aud_interface_set_sysfs_root(const char *path) {
  std::lock_guard<std::mutex> lock(sysfs_root_mutex);
  sysfs_root = path != nullptr ? path : default_sysfs_root;
}

int aud_osx_is_available_and_visible_ethernet_interface(const char *name) {
  if (name == nullptr || !is_safe_name(name)) {
    return 0;
  }
  // The socket carries no traffic; the ioctl only needs a descriptor to go through.
  FdCloser sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) {
    return 0;
  }
  ifreq request{};
  // The request is zeroed and is_safe_name() allows at most IFNAMSIZ - 1 characters, so the copied
  // name stays terminated.
  std::memcpy(request.ifr_name, name, std::strlen(name));
  if (ioctl(sock.fd, SIOCGIFHWADDR, &request) < 0) {
    return 0;
  }
  return request.ifr_hwaddr.sa_family == ARPHRD_ETHER;
}

// On success the caller owns *list and releases it with aud_interface_list_free(). Finding no
// interface is also a success, with a null list and a count of 0. The vector and strings used on
// the way can throw std::bad_alloc, so the whole body runs inside guard_allocation().
aud_error_t aud_interface_list_with_env(aud_env *env, aud_interface **list, unsigned *count) {
  return aud_platform::guard_allocation([&]() -> aud_error_t {
    if (list == nullptr || count == nullptr) {
      return AUD_ERR_INVALIDPARAMETER;
    }
    *list = nullptr;
    *count = 0;
    ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) < 0) {
      return aud_error_from_system_error(errno);
    }
    // The candidates point into this list, so it has to live until the last fill_record() has run.
    std::unique_ptr<ifaddrs, FreeIfaddrs> all(raw);
    std::vector<const ifaddrs *> candidates;
    // Candidates past AUD_INTERFACE_LIST_MAX are left out without an error.
    for (const ifaddrs *entry = all.get(); entry != nullptr && candidates.size() < AUD_INTERFACE_LIST_MAX;
         entry = entry->ifa_next) {
      if (is_candidate(*entry)) {
        candidates.push_back(entry);
      }
    }
    if (candidates.empty()) {
      return AUD_SUCCESS;
    }
    // Must come from the malloc family, because aud_interface_list_free() hands it to free().
    auto *records = static_cast<aud_interface *>(std::calloc(candidates.size(), sizeof(aud_interface)));
    if (records == nullptr) {
      return AUD_ERR_NOMEMORY;
    }
    for (size_t i = 0; i < candidates.size(); ++i) {
      fill_record(env, all.get(), *candidates[i], records[i]);
    }
    *list = records;
    *count = static_cast<unsigned>(candidates.size());
    return AUD_SUCCESS;
  });
}

aud_error_t aud_interface_list(aud_interface **list, unsigned *count) {
  return aud_interface_list_with_env(nullptr, list, count);
}

void aud_interface_list_free(aud_interface *list) {
  std::free(list);
}

aud_error_t aud_interface_get_by_index(aud_interface *out, int index) {
  return with_list([&](const aud_interface *list, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      if (list[i].index == index) {
        // A null out is allowed and turns the call into a test of whether the index exists.
        if (out != nullptr) {
          *out = list[i];
        }
        return AUD_SUCCESS;
      }
    }
    return AUD_ERR_NOTFOUND;
  });
}

aud_error_t aud_interface_get_loopback(aud_interface *out) {
  if (out == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  return with_list([&](const aud_interface *list, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      // Goes by the IFF_LOOPBACK flag, not by name or kind; the first match is returned.
      if (list[i].loopback) {
        *out = list[i];
        return AUD_SUCCESS;
      }
    }
    return AUD_ERR_NOTFOUND;
  });
}

// Completes each request in place: one flagged with index 1 comes back with that interface's name,
// its index and both flags set. The index is used if its flag is set, even when the name flag is
// set too. Unmatched requests do not fail the call, so the caller must look at each item's flags,
// which are 0 if nothing was found.
aud_error_t aud_interface_get_identifiers(void *reserved, aud_interface_identifier_request *items,
                                          unsigned n) {
  (void)reserved;
  if (items == nullptr || n == 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  return with_list([&](const aud_interface *list, unsigned count) {
    // The requests are untouched in this case, so their flags still hold what the caller asked
    // for.
    if (count == 0) {
      return AUD_ERR_NOTFOUND;
    }
    for (unsigned r = 0; r < n; ++r) {
      aud_interface_identifier_request &item = items[r];
      const aud_interface *found = nullptr;
      for (unsigned i = 0; i < count && found == nullptr; ++i) {
        if (item.flags & AUD_INTERFACE_IDENTIFIER_INDEX) {
          found = list[i].index == item.index ? &list[i] : nullptr;
        } else if (item.flags & AUD_INTERFACE_IDENTIFIER_NAME) {
          found = std::strncmp(list[i].name, item.name, sizeof item.name) == 0 ? &list[i] : nullptr;
        }
      }
      if (found != nullptr) {
        std::memcpy(item.name, found->name, sizeof item.name);
        item.index = found->index;
        item.flags = AUD_INTERFACE_IDENTIFIER_NAME | AUD_INTERFACE_IDENTIFIER_INDEX;
      } else {
        item.flags = 0;
      }
    }
    return AUD_SUCCESS;
  });
}

}  // extern "C"
