// Error values with cause chains.
//
// A failure is a value of type Error: a text, optional causes, and optionally an identity
// (a Sentinel) or a typed payload (any copyable record, e.g. the cloud client's error record).
// Wrapping keeps every cause reachable; Ist() and Als<T>() search the whole chain, including
// every branch of a joined error. Errors are immutable and cheap to copy (shared nodes), so
// they may be passed between threads freely.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace vtro::basis {

// Identity of a well-known error. Define one per error as a namespace-scope object
// (`inline const Sentinel ErrX{"text"};`) and compare by address through Error::Ist.
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);
  // An error that carries the sentinel's identity and text.
  Error(const Sentinel& s);  // NOLINT: implicit on purpose, `return ErrX;` reads naturally

  // An error carrying a typed record that Als<T>() finds again.
  template <class T>
  static Error Mit(T record, std::string text) {
    Error e(std::move(text));
    e.node_->payload = std::make_shared<const T>(std::move(record));
    e.node_->payloadTyp = &typeid(T);
    return e;
  }

  // The same with a cause: the record and the cause's whole chain stay reachable.
  template <class T>
  static Error Mit(T record, std::string text, Error cause) {
    Error e = Kette(std::move(text), std::move(cause));
    e.node_->payload = std::make_shared<const T>(std::move(record));
    e.node_->payloadTyp = &typeid(T);
    return e;
  }

  // New error with the complete text `text` whose cause is `cause` (the `%w` of a format).
  static Error Kette(std::string text, Error cause);
  // New error "prefix" + cause.Text(), keeping the cause.
  static Error Umhuellen(std::string_view prefix, Error cause);
  // Joins errors: the text is their texts separated by "\n"; all stay reachable.
  static Error Verbinden(std::vector<Error> errors);
  // Same as Kette but also carries a sentinel identity (a typed wrapper such as
  // "unvollständig: %w" that callers must recognise).
  static Error KetteMit(const Sentinel& s, std::string text, Error cause);

  const std::string& Text() const { return node_->text; }

  // True if this error or any error in its chain carries the sentinel.
  bool Ist(const Sentinel& s) const;
  // The first record of type T found in the chain (depth first), or nullptr.
  template <class T>
  const T* Als() const {
    return static_cast<const T*>(finde(typeid(T)));
  }

 private:
  struct Node {
    std::string text;
    const Sentinel* id = nullptr;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadTyp = nullptr;
    std::vector<std::shared_ptr<const Node>> causes;
  };
  explicit Error(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  const void* finde(const std::type_info& t) const;
  static const void* findeIn(const Node& n, const std::type_info& t);
  static bool istIn(const Node& n, const Sentinel& s);

  std::shared_ptr<Node> node_;
};

// The result of an operation that may fail. [[nodiscard]] so that no failure is dropped.
template <class T>
class [[nodiscard]] Ergebnis : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Ergebnis(Error e) : std::expected<T, Error>(std::unexpected(std::move(e))) {}  // NOLINT
  Ergebnis(const Sentinel& s) : Ergebnis(Error(s)) {}                            // NOLINT
};

// The result of an operation that yields nothing but may fail.
using Status = Ergebnis<void>;

// Short form for "succeeded" in functions returning Status.
inline Status Ok() { return {}; }

}  // namespace vtro::basis
