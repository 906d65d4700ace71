// File-system event handling of the discovery component: the event queue's item and the rule
// that collects a batch. Shared by the component's sources and their tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "x/filepathx/filepathx.h"
#include "x/queuex/queuex.h"
#include "x/windowsx/watcher.h"

namespace discover {

using EventQueue = queuex::Queue<std::string, windowsx::FSEvent>;

// One kind of change of one path. Repeats of the same kind for the same path collapse in the
// queue; a create and a write of one path do not.
class eventItem final : public queuex::QueueItem<std::string, windowsx::FSEvent> {
 public:
  explicit eventItem(windowsx::FSEvent e) : key_(e.Op.String() + "|" + e.Name), e_(std::move(e)) {}
  const std::string& Key() const override { return key_; }
  const windowsx::FSEvent& Value() const override { return e_; }

 private:
  std::string key_;
  windowsx::FSEvent e_;
};

// True when name is the path `removed` itself or lies below it, by the given path rules.
bool coveredByRemoval(filepathx::Style style, std::string_view name, std::string_view removed);

// Appends e to the batch being collected. A removal first drops the collected removals it
// covers (of its own path, or of anything below it), since handling the removal of a folder
// takes care of its content. Returns whether e is a removal, which extends the batch.
bool addToBatch(filepathx::Style style, std::vector<windowsx::FSEvent>& batch,
                const windowsx::FSEvent& e);

}  // namespace discover
