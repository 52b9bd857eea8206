// Name servers and default domain of the system resolver.
//
// Read from the resolver configuration file the way the C library's
// resolver reads it: "nameserver" lines in order, and the default domain
// from the last "domain" or "search" line (a search line's first entry), or,
// when the file names none, from the host name after its first dot. A
// reader of our own, rather than res_ninit(), lets tests replace the
// configuration without touching the machine's own.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "aud_allocation_guard.h"
#include "aud_interface.h"

namespace {

constexpr const char *default_config_path = "/etc/resolv.conf";

std::mutex config_path_mutex;
std::string config_path = default_config_path;

struct ResolverConfig {
  std::vector<uint32_t> servers;  // IPv4, network order
  std::optional<std::string> domain;
};

std::string current_config_path() {
  std::lock_guard<std::mutex> lock(config_path_mutex);
  return config_path;
}

// The resolver's fallback for a configuration without a domain: the host
// name's part after its first dot, when there is one.
std::optional<std::string> domain_from_host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) {
    return std::nullopt;
  }
  const char *dot = std::strchr(name, '.');
  if (dot == nullptr || dot[1] == '\0') {
    return std::nullopt;
  }
  return std::string(dot + 1);
}

aud_error_t read_config(ResolverConfig &out) {
  return aud_platform::guard_allocation([&]() -> aud_error_t {
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(current_config_path().c_str(), "re"),
                                                &std::fclose);
    if (!file) {
      if (errno != ENOENT) {
        return aud_error_from_system_error(errno);
      }
      // Without a configuration the resolver has no servers, and its domain
      // comes from the host name alone.
      out.domain = domain_from_host_name();
      return AUD_SUCCESS;
    }
    std::string text;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
      text.append(chunk, got);
    }
    if (std::ferror(file.get())) {
      return aud_error_from_system_error(errno);
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string keyword;
      if (!(words >> keyword) || keyword[0] == '#' || keyword[0] == ';') {
        continue;
      }
      std::string value;
      if (!(words >> value)) {
        continue;
      }
      if (keyword == "nameserver") {
        in_addr addr{};
        // IPv6 servers cannot be written as aud_sockaddr and are not counted.
        if (inet_pton(AF_INET, value.c_str(), &addr) == 1) {
          out.servers.push_back(addr.s_addr);
        }
      } else if (keyword == "domain" || keyword == "search") {
        out.domain = value;
      }
    }
    if (!out.domain) {
      out.domain = domain_from_host_name();
    }
    return AUD_SUCCESS;
  });
}

}  // namespace

extern "C" {

void aud_inet_set_resolver_config_path(const char *path) {
  std::lock_guard<std::mutex> lock(config_path_mutex);
  config_path = path != nullptr ? path : default_config_path;
}

aud_error_t aud_inet_get_dns_servers(unsigned *count, aud_sockaddr *servers) {
  if (count == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  ResolverConfig config;
  aud_error_t result = read_config(config);
  if (result != AUD_SUCCESS) {
    return result;
  }
  if (servers != nullptr) {
    size_t written = std::min<size_t>(*count, config.servers.size());
    for (size_t i = 0; i < written; ++i) {
      aud_sockaddr_init_inet(&servers[i], config.servers[i], 0);
    }
  }
  *count = static_cast<unsigned>(config.servers.size());
  return AUD_SUCCESS;
}

aud_error_t aud_inet_get_dns_domain_name(char *buf, size_t size) {
  if (buf == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  ResolverConfig config;
  aud_error_t result = read_config(config);
  if (result != AUD_SUCCESS) {
    return result;
  }
  if (!config.domain) {
    return AUD_ERR_NOTFOUND;
  }
  if (size > 0) {
    size_t len = std::min(config.domain->size(), size - 1);
    std::memcpy(buf, config.domain->data(), len);
    buf[len] = '\0';
  }
  return AUD_SUCCESS;
}

}  // extern "C"
