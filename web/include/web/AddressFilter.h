// Which client addresses may use vidora-web: a list of networks (address/prefix length), IPv4
// and IPv6, an IPv4 client arriving as an IPv4-mapped IPv6 address included.
//
// Immutable once made: thread-safe for lookups.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

class AddressFilter {
 public:
  // Everyone may connect.
  static AddressFilter AllowAll();
  // Comma-separated entries: "192.168.1.0/24", "10.0.0.7", "fd00::/8", "::1"; the keyword
  // "local" adds loopback and the networks of this machine's interfaces, "any" everyone.
  // Nothing (with `error` set) for an entry that is not an address or a prefix length out of
  // range.
  static std::optional<AddressFilter> Parse(std::string_view list, std::string& error);

  bool Allows(std::string_view address) const;
  // The entries in their text form, for the log.
  std::string Describe() const;

 private:
  struct Network {
    std::array<std::uint8_t, 16> address{};  // IPv4 as IPv4-mapped IPv6
    int prefix = 0;                          // in bits of the 128
  };
  static std::optional<std::array<std::uint8_t, 16>> ToBytes(std::string_view text);
  void AddLocalNetworks();

  bool any_ = false;
  std::vector<Network> networks_;
  std::vector<std::string> text_;
};

// Whether a listen address reaches only this machine (127.0.0.0/8, ::1, "localhost").
bool IsLoopbackAddress(std::string_view host);

}  // namespace web
