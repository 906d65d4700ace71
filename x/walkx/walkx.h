// Package walkx: a walk over a tree whose nodes are visited by a bounded number of tasks.
//
// Walk visits the root, then every node that a visit names as a child, with at most
// Options::tasks visits running at once. A coordinator (the calling thread) collects each
// visit's answer and queues the children it names; a dispatcher task starts one task per queued
// node as slots free up. The first visit that answers an error ends the walk with that error;
// visits still running are cancelled through their context and their answers dropped. Nodes are
// opaque texts (the callers use remote paths).
//
// Every task of a walk runs on a child of the caller's context and has ended when Walk returns,
// so nothing of a walk outlives it. Visit functions run on those tasks, several at once, and
// must be thread-safe; an exception escaping one is turned into that visit's error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"

namespace walkx {

// What one visit answers: an error, or the child nodes still to visit.
struct Visit {
  errorx::Error err{};
  std::vector<std::string> next{};
};

// Visits one node. ctx ends when the walk ends early; a visit that sees it may stop and answer
// anything, since its answer is no longer read.
using VisitFunc = std::function<Visit(const contextx::Sync& ctx, const std::string& node)>;

struct Options {
  std::size_t tasks = 40;  // visits running at once
  // Nodes waiting to be visited and answers waiting to be read, each.
  std::size_t capacity = 100000;
  // Called on the calling thread after each answer without error: visits answered so far and
  // nodes queued so far (the root included).
  std::function<void(std::int64_t done, std::int64_t queued)> progress{};
};

// No error once every node has been visited; the first visit's error; ctx's error when ctx
// ended first; the error of starting a task when no thread could be started.
[[nodiscard]] errorx::Error Walk(const contextx::Sync& ctx, const std::string& root,
                                 const VisitFunc& visit, const Options& options = {});

}  // namespace walkx
