// Client address networks and the test of an address against them.
#include "web/AddressFilter.h"

#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace web {

namespace {

// The first twelve bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d). IPv4 addresses are
// stored behind this prefix so that IPv4 and IPv6 networks share one 128-bit comparison in Allows.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int PrefixOfMask(const std::uint8_t* mask, std::size_t bytes) {
  int bits = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    for (int b = 7; b >= 0 && (mask[i] >> b & 1) != 0; --b) ++bits;
    if (mask[i] != 0xff) break;
  }
  return bits;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> AddressFilter::ToBytes(std::string_view text) {
  const std::string copy(text);
  std::array<std::uint8_t, 16> bytes{};
  in_addr v4{};
  if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    std::memcpy(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
    std::memcpy(bytes.data() + 12, &v4, 4);
    return bytes;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
    std::memcpy(bytes.data(), &v6, 16);
    return bytes;
  }
  return std::nullopt;
}

AddressFilter AddressFilter::AllowAll() {
  AddressFilter filter;
  filter.any_ = true;
  filter.text_.push_back("any");
  return filter;
}

void AddressFilter::AddLocalNetworks() {
  for (const char* loopback : {"127.0.0.0/8", "::1/128"}) {
    const std::string_view entry(loopback);
    const auto slash = entry.find('/');
    Network n;
    n.address = *ToBytes(entry.substr(0, slash));
    // Both loopback prefixes are turned into bits of the 128. The IPv4 one, whose text starts with
    // '1', gets 96 added: /8 becomes 104, while ::1/128 stays 128.
    n.prefix = std::stoi(std::string(entry.substr(slash + 1))) + (entry[0] == '1' ? 96 : 0);
    networks_.push_back(n);
  }
  text_.push_back("loopback");
  ifaddrs* list = nullptr;
  // If the interfaces cannot be listed, only loopback is added; this is not an error.
  if (::getifaddrs(&list) != 0) return;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Entries without an address or mask are skipped, as are other families below.
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr) continue;
    Network n;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
      std::memcpy(n.address.data(), kMappedPrefix.data(), kMappedPrefix.size());
      // The interface's own host address is stored unmasked. Allows compares only the prefix bits,
      // so the host part never matters.
      std::memcpy(n.address.data() + 12, &a->sin_addr, 4);
      n.prefix = 96 + PrefixOfMask(reinterpret_cast<const std::uint8_t*>(&m->sin_addr), 4);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      // The log text shows the IPv4 prefix in its own 32-bit terms, with the 96 taken off again.
      text_.push_back(std::string(text) + "/" + std::to_string(n.prefix - 96));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
      std::memcpy(n.address.data(), &a->sin6_addr, 16);
      n.prefix = PrefixOfMask(reinterpret_cast<const std::uint8_t*>(&m->sin6_addr), 16);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      text_.push_back(std::string(text) + "/" + std::to_string(n.prefix));
    } else {
      continue;
    }
    networks_.push_back(n);
  }
  ::freeifaddrs(list);
}

std::optional<AddressFilter> AddressFilter::Parse(std::string_view list, std::string& error) {
  AddressFilter filter;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = Trim(list.substr(0, comma));
    // When no comma is left, this entry is the last one and the loop ends after it.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "any") {
      filter.any_ = true;
      filter.text_.push_back("any");
      continue;
    }
    if (entry == "local") {
      filter.AddLocalNetworks();
      continue;
    }
    const auto slash = entry.find('/');
    const auto bytes = ToBytes(entry.substr(0, slash));
    if (!bytes) {
      error = "not an IP address: " + std::string(entry);
      return std::nullopt;
    }
    const bool v4 = std::memcmp(bytes->data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0 &&
                    entry.find(':') == std::string_view::npos;
    const int width = v4 ? 32 : 128;
    // With no "/len", the entry is a single host, for example /32 or /128.
    int prefix = width;
    if (slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      if (ec != std::errc() || end != digits.data() + digits.size() || prefix < 0 ||
          prefix > width) {
        error = "bad prefix length in " + std::string(entry);
        return std::nullopt;
      }
    }
    filter.networks_.push_back({*bytes, v4 ? prefix + 96 : prefix});
    filter.text_.emplace_back(entry);
  }
  // The list is refused only when it holds nothing but blanks and commas; "local" always adds a
  // "loopback" text.
  if (filter.text_.empty()) {
    error = "the address list is empty";
    return std::nullopt;
  }
  return filter;
}

// Compares the first prefix/8 whole bytes, then the top bits of the next byte. For example, prefix
// 104 + 4 = 108 gives 13 whole bytes and a mask of 0xf0 on byte 13.
bool AddressFilter::Allows(std::string_view address) const {
  if (any_) return true;
  const auto bytes = ToBytes(address);
  // An address that does not parse is never allowed unless the filter allows everyone.
  if (!bytes) return false;
  for (const Network& n : networks_) {
    const int whole = n.prefix / 8;
    const int rest = n.prefix % 8;
    if (std::memcmp(bytes->data(), n.address.data(), static_cast<std::size_t>(whole)) != 0) {
      continue;
    }
    if (rest != 0) {
      const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
      if (((*bytes)[whole] & mask) != (n.address[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string AddressFilter::Describe() const {
  std::string out;
  for (const std::string& t : text_) out += (out.empty() ? "" : ", ") + t;
  return out;
}

bool IsLoopbackAddress(std::string_view host) {
  if (host == "localhost") return true;
  std::string error;
  // Parsed once on the first call and shared afterwards. The fixed list always parses, so the
  // optional is never empty here.
  static const std::optional<AddressFilter> loopback =
      AddressFilter::Parse("127.0.0.0/8,::1", error);
  return loopback->Allows(host);
}

}  // namespace web
