// Request: one parsed request as the router and the handlers see it. The views point into the
// connection's read buffer and stay valid for one exchange only; nothing may keep them longer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace web {

struct HeaderField {
    std::string_view name; // canonical form: "Content-Length", "If-None-Match"
    std::string_view value;
};

// The request's fields in order of arrival, the Host field taken out.
class RequestHeaders {
  public:
    // First value of the field with that canonical name, or empty when it is missing.
    std::string_view get(std::string_view name) const {
        if (!mayHave(name)) {
            return {};
        }
        for (const auto &field : fields_) {
            if (field.name == name) {
                return field.value;
            }
        }
        return {};
    }
    bool has(std::string_view name) const {
        if (!mayHave(name)) {
            return false;
        }
        for (const auto &field : fields_) {
            if (field.name == name) {
                return true;
            }
        }
        return false;
    }
    // True when any value of the field holds the comma-separated token, compared without case.
    bool hasToken(std::string_view name, std::string_view token) const;

    void add(std::string_view name, std::string_view value) {
        fields_.push_back({name, value});
        names_ |= nameBit(name);
    }
    // Drops every value of the field with that canonical name.
    void remove(std::string_view name) {
        std::erase_if(fields_, [name](const HeaderField &field) { return field.name == name; });
        names_ = 0;
        for (const auto &field : fields_) {
            names_ |= nameBit(field.name);
        }
    }
    void clear() {
        fields_.clear();
        names_ = 0;
    }
    // False when no field has that name; true when one may. Most names asked for are of fields
    // a request does not have (the conditional ones, Range, Expect), and a browser's request has
    // a dozen others, which this spares a compare each.
    bool mayHave(std::string_view name) const { return (names_ & nameBit(name)) != 0; }
    const std::vector<HeaderField> &fields() const { return fields_; }

  private:
    // One bit of 64 for a name, from its length and last byte, which tell most names apart.
    static uint64_t nameBit(std::string_view name) {
        const size_t last = name.empty() ? 0 : static_cast<unsigned char>(name.back());
        return uint64_t{1} << ((name.size() * 7 + last) & 63);
    }

    std::vector<HeaderField> fields_;
    uint64_t names_ = 0; // the bits of the names of fields_
};

struct Request {
    std::string_view method;    // as sent, case-sensitive
    std::string_view target;    // the request line's second field, unchanged
    std::string path;           // percent-decoded; the router cleans it (except for CONNECT)
    std::string_view rawQuery;  // text after the first "?", not decoded
    bool hasQuery = false;      // whether the target held a "?" at all
    std::string_view scheme;    // of an absolute-form target, else empty
    std::string_view authority; // host of an absolute-form target, else empty
    int major = 1;
    int minor = 1;
    RequestHeaders headers;
    std::string_view host;     // authority of an absolute target, else the Host field
    int64_t contentLength = 0; // declared body length: 0 none, -1 chunked
    std::string_view peer;     // "1.2.3.4:5678" or "[::1]:5678"

    bool atLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
    bool isHead() const { return method == "HEAD"; }
    bool isGetOrHead() const { return method == "GET" || method == "HEAD"; }

    // Drops every field so the object can be reused for the next request without reallocating.
    void reset() {
        method = target = rawQuery = scheme = authority = host = peer = {};
        path.clear();
        hasQuery = false;
        major = minor = 1;
        headers.clear();
        contentLength = 0;
    }
};

// A copy of a request that owns the bytes its views point into, for work that runs after the
// connection's buffer has moved on, or after the connection has gone.
class OwnedRequest {
  public:
    explicit OwnedRequest(const Request &request);
    OwnedRequest(const OwnedRequest &) = delete;
    OwnedRequest &operator=(const OwnedRequest &) = delete;
    Request &request() { return request_; }

  private:
    std::string bytes_;
    Request request_;
};

} // namespace web
