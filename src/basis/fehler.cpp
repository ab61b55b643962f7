/*
 * Builds errors as trees of shared nodes and searches them depth first. Wrapping creates a new
 * node and moves the cause's node pointer under it, so the old chain is kept without being copied.
 */
#include "basis/fehler.h"

namespace vtro::basis {

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

Error::Error(const Sentinel& s) : node_(std::make_shared<Node>()) {
  node_->text = std::string(s.text);
  node_->id = &s;
}

Error Error::Kette(std::string text, Error cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->causes.push_back(std::move(cause.node_));
  return Error(std::move(n));
}

Error Error::Umhuellen(std::string_view prefix, Error cause) {
  std::string text(prefix);
  // The text has to be read before the next line moves the cause away, which leaves it without a
  // node.
  text += cause.Text();
  return Kette(std::move(text), std::move(cause));
}

Error Error::KetteMit(const Sentinel& s, std::string text, Error cause) {
  Error e = Kette(std::move(text), std::move(cause));
  e.node_->id = &s;
  return e;
}

Error Error::Verbinden(std::vector<Error> errors) {
  auto n = std::make_shared<Node>();
  for (auto& e : errors) {
    if (!n->text.empty()) n->text += '\n';
    n->text += e.Text();
    n->causes.push_back(std::move(e.node_));
  }
  return Error(std::move(n));
}

bool Error::istIn(const Node& n, const Sentinel& s) {
  // Identity is the sentinel's address; two sentinels with the same text stay different errors.
  if (n.id == &s) return true;
  for (const auto& c : n.causes)
    if (istIn(*c, s)) return true;
  return false;
}

bool Error::Ist(const Sentinel& s) const { return istIn(*node_, s); }

const void* Error::findeIn(const Node& n, const std::type_info& t) {
  // A node's own record is tried before its causes, so the outermost one of a type wins. The
  // pointer is valid only while some Error still holds this node.
  if (n.payloadTyp != nullptr && *n.payloadTyp == t) return n.payload.get();
  for (const auto& c : n.causes)
    if (const void* p = findeIn(*c, t)) return p;
  return nullptr;
}

const void* Error::finde(const std::type_info& t) const { return findeIn(*node_, t); }

}  // namespace vtro::basis
