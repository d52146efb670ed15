// One running window per user. The first launch holds a lock and listens for
// later launches; a later launch hands its arguments over and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace solvane::shell {

class Instance {
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string workingDir)>;

  enum class Role {
    Primary,  // this process runs the window
    Handed,   // another process runs it and has our arguments
  };

  // Takes the per-user lock named `id`. When another process holds it, hands
  // the arguments and working folder over to it and answers Role::Handed with
  // no instance. An error when neither works.
  static Result<std::unique_ptr<Instance>> Acquire(const std::string& id,
                                                   const std::vector<std::string>& args, Role* role);

  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  virtual ~Instance() = default;

  // Starts answering later launches. The socket is served on a thread of its
  // own, each client with a deadline, so a launch is answered within a second
  // whatever the window is doing; only the parsed request is posted to the
  // default GLib main context, where the handler runs.
  virtual void Listen(Handler handler) = 0;
  // Stops answering (a later launch then waits) but keeps the lock, which goes
  // with the object: the program holds it until its shutdown work is done.
  virtual void StopAnswering() = 0;

 protected:
  Instance() = default;
};

}  // namespace solvane::shell
