#pragma once
// Web addresses parsed and serialised the way browsers do (the WHATWG URL rules): backslashes
// in special schemes, every IPv4 number form, IPv6 compression, international domain names
// through ICU's UTS 46 and the per-component percent-encode sets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::util {

class Url {
public:
    // Nothing when the text does not parse (relative to `base` when one is given).
    static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
    // The reference resolved against this URL; an empty reference gives this URL itself.
    std::optional<Url> join(std::string_view reference) const { return parse(reference, this); }

    // The serialisation: the URL's standard text form.
    const std::string& href() const { return href_; }
    // Lower-case, without the ":".
    const std::string& scheme() const { return scheme_; }
    std::string protocol() const { return scheme_ + ":"; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    // The host as it serialises (domain lower-cased and in ASCII, IPv6 in brackets); empty
    // when there is none.
    std::string hostname() const { return host_.value_or(std::string()); }
    // The hostname with ":port" when a port other than the scheme's default is set.
    std::string host() const;
    // Decimal, or empty when none is set (a default port is never kept).
    std::string port() const { return port_ ? std::to_string(*port_) : std::string(); }
    std::optional<std::uint16_t> port_number() const { return port_; }
    std::string pathname() const;
    // "?query", or empty when the query is absent or empty; likewise "#fragment".
    std::string search() const;
    std::string hash() const;
    std::string origin() const;

    bool has_host() const { return host_.has_value(); }
    bool is_special() const;
    // A path that is one opaque text ("mailto:x", "data:..."), not a list of segments.
    bool has_opaque_path() const { return opaque_path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

private:
    friend struct UrlParser;
    void serialize();

    std::string scheme_, username_, password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::vector<std::string> path_;  // one element holding the whole path when opaque
    std::optional<std::string> query_, fragment_;
    std::string href_;
};

// The default port of a special scheme ("http" 80 …); nothing for file and other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace orvel::util
