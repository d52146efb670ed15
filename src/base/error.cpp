/*
 * Builds errors as chains of shared nodes that are not modified once built. Copying an Error
 * shares its node, while adding context puts a new node in front that keeps the earlier error as
 * its cause. Tests for a kind of error walk that chain from the outermost node inwards.
 */
#include "base/error.h"

namespace solvane {

struct Error::Node {
  std::string message;
  const ErrorTag* tag = nullptr;
  std::shared_ptr<const ErrorDetail> detail;
  std::shared_ptr<const Error> cause;
};

Error::Error(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  node_ = std::move(n);
}

Error::Error(const ErrorTag& tag) {
  auto n = std::make_shared<Node>();
  n->message = tag.message;
  n->tag = &tag;
  node_ = std::move(n);
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail, std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->detail = std::move(detail);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::Wrap(std::string_view context) const {
  std::string msg;
  msg.reserve(context.size() + 2 + message().size());
  msg.append(context).append(": ").append(message());
  return WrapAs(std::move(msg));
}

// The new node carries no tag or detail itself; Is() still finds the tag through the cause.
Error Error::WrapAs(std::string message) const {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = std::make_shared<const Error>(*this);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

// Repeats the message, so the text shown stays the same while the outer node gains a detail.
Error Error::Attach(std::shared_ptr<const ErrorDetail> detail) const {
  auto n = std::make_shared<Node>();
  n->message = message();
  n->detail = std::move(detail);
  n->cause = std::make_shared<const Error>(*this);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

const std::string& Error::message() const { return node_->message; }

const ErrorDetail* Error::detail() const { return node_->detail.get(); }

const Error* Error::cause() const { return node_->cause.get(); }

bool Error::Is(const ErrorTag& tag) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Tags compare by address, not text, so two tags with equal messages remain distinct.
    if (e->node_->tag == &tag) return true;
  }
  return false;
}

bool Error::Is(const Error& other) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Untagged errors match only when they share the very same node.
    if (e->node_ == other.node_) return true;
    if (other.node_->tag != nullptr && e->node_->tag == other.node_->tag) return true;
  }
  return false;
}

}  // namespace solvane
