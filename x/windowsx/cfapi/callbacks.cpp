/*
 * Gives each connection one of kCallbackSlots slots, each slot holding a heap copy of that
 * connection's handlers, and a fixed set of native entry points per slot, generated at compile
 * time. The library calls a slot's entry point, which loads the slot's handlers atomically,
 * decodes the native records into local program records and calls the handler inside Guarded.
 * CallbackTable builds the registration table that points the library at one slot's entry points.
 * ClaimSlot must come before CallbackTable, and ReleaseSlot deletes the copy.
 */
#include "x/windowsx/cfapi/callbacks.h"

#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "x/logx/logx.h"
#include "x/windowsx/cfapi/codec.h"

namespace cfapi {
namespace {

// Null means free. Entry points load a slot with acquire order, pairing with the compare-exchange
// in ClaimSlot, so an entry point sees a fully built handler copy.
std::array<std::atomic<CfCallbackRegistration*>, kCallbackSlots> gSlots{};

// Catches everything and logs it, so no exception propagates out through the native entry point
// into the library.
template <class Fn>
void Guarded(Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logx::Error("Cloud files callback crashed", logx::String("error", e.what()));
  } catch (...) {
    logx::Error("Cloud files callback crashed");
  }
}

// A null native record yields nullopt, and the handler is then passed a null info pointer.
std::optional<CfCallbackInfo> DecodeInfo(const native::CF_CALLBACK_INFO* info) {
  if (info == nullptr) return std::nullopt;
  return DllDecode(*info);
}

// A released slot (null) or an unset handler makes the call a no-op. The decoded records are
// locals of the lambda, so the pointers passed to the handler stay valid only while it runs.
void OnFetchData(const CfCallbackRegistration* h, const native::CF_CALLBACK_INFO* info,
                 const native::CF_CALLBACK_PARAMETERS* params) {
  if (h == nullptr || !h->FetchData) return;
  Guarded([&] {
    auto i = DecodeInfo(info);
    std::optional<CfCallbackParametersFetchData> p;
    if (params != nullptr) {
      p = DllDecode(*reinterpret_cast<const native::FetchDataParameters*>(params));
    }
    h->FetchData(i ? &*i : nullptr, p ? &*p : nullptr);
  });
}

void OnCancelFetchData(const CfCallbackRegistration* h, const native::CF_CALLBACK_INFO* info,
                       const native::CF_CALLBACK_PARAMETERS* params) {
  if (h == nullptr || !h->CancelFetchData) return;
  Guarded([&] {
    auto i = DecodeInfo(info);
    // Read in place: the record is the library's and lives until the handler returns.
    h->CancelFetchData(i ? &*i : nullptr,
                       reinterpret_cast<const CfCallbackParametersCancel*>(params));
  });
}

void OnNotifyRename(const CfCallbackRegistration* h, const native::CF_CALLBACK_INFO* info,
                    const native::CF_CALLBACK_PARAMETERS* params) {
  if (h == nullptr || !h->NotifyRename) return;
  Guarded([&] {
    auto i = DecodeInfo(info);
    std::optional<CfCallbackParametersNotifyRename> p;
    if (params != nullptr) {
      p = DllDecodeRename(*reinterpret_cast<const native::RenameParameters*>(params));
    }
    h->NotifyRename(i ? &*i : nullptr, p ? &*p : nullptr);
  });
}

void OnNotifyRenameCompletion(const CfCallbackRegistration* h, const native::CF_CALLBACK_INFO* info,
                              const native::CF_CALLBACK_PARAMETERS* params) {
  if (h == nullptr || !h->NotifyRenameCompletion) return;
  Guarded([&] {
    auto i = DecodeInfo(info);
    std::optional<CfCallbackParametersNotifyRenameCompletion> p;
    if (params != nullptr) {
      p = DllDecodeRenameCompletion(*reinterpret_cast<const native::RenameParameters*>(params));
    }
    h->NotifyRenameCompletion(i ? &*i : nullptr, p ? &*p : nullptr);
  });
}

// Each slot index S instantiates its own functions, giving the library a distinct plain function
// address per slot; the slot index is the only link back to the handlers.
template <std::size_t S>
void CFAPI_NATIVE_CALL FetchDataEntry(const native::CF_CALLBACK_INFO* i,
                                      const native::CF_CALLBACK_PARAMETERS* p) {
  OnFetchData(gSlots[S].load(std::memory_order_acquire), i, p);
}
template <std::size_t S>
void CFAPI_NATIVE_CALL CancelFetchDataEntry(const native::CF_CALLBACK_INFO* i,
                                            const native::CF_CALLBACK_PARAMETERS* p) {
  OnCancelFetchData(gSlots[S].load(std::memory_order_acquire), i, p);
}
template <std::size_t S>
void CFAPI_NATIVE_CALL NotifyRenameEntry(const native::CF_CALLBACK_INFO* i,
                                         const native::CF_CALLBACK_PARAMETERS* p) {
  OnNotifyRename(gSlots[S].load(std::memory_order_acquire), i, p);
}
template <std::size_t S>
void CFAPI_NATIVE_CALL NotifyRenameCompletionEntry(const native::CF_CALLBACK_INFO* i,
                                                   const native::CF_CALLBACK_PARAMETERS* p) {
  OnNotifyRenameCompletion(gSlots[S].load(std::memory_order_acquire), i, p);
}

struct Entries {
  native::CF_CALLBACK fetch, cancel, rename, renameCompletion;
};

// The pack expansion yields kCallbackSlots entries, where entry S points at the instantiations for
// slot S.
template <std::size_t... S>
constexpr std::array<Entries, kCallbackSlots> MakeEntries(std::index_sequence<S...>) {
  return {Entries{&FetchDataEntry<S>, &CancelFetchDataEntry<S>, &NotifyRenameEntry<S>,
                  &NotifyRenameCompletionEntry<S>}...};
}
constexpr std::array<Entries, kCallbackSlots> kEntries =
    MakeEntries(std::make_index_sequence<kCallbackSlots>{});

}  // namespace

// Scans from slot 0 and takes the first null slot. With slots 0 and 1 taken, it returns 2. If
// every slot is taken, the unique_ptr frees the copy.
std::optional<std::size_t> ClaimSlot(const CfCallbackRegistration& handlers) {
  auto copy = std::make_unique<CfCallbackRegistration>(handlers);
  for (std::size_t s = 0; s < kCallbackSlots; ++s) {
    CfCallbackRegistration* expected = nullptr;
    if (gSlots[s].compare_exchange_strong(expected, copy.get())) {
      copy.release();  // owned by the slot until ReleaseSlot
      return s;
    }
  }
  return std::nullopt;
}

// An out-of-range slot is ignored. Because of the exchange, a second release of the same slot
// deletes null, which does nothing.
void ReleaseSlot(std::size_t slot) {
  if (slot < kCallbackSlots) delete gSlots[slot].exchange(nullptr);
}

// The slot must be one returned by ClaimSlot, since kEntries is indexed without a check. With no
// handlers set, the table holds only the terminating entry.
std::vector<native::CF_CALLBACK_REGISTRATION> CallbackTable(const CfCallbackRegistration& h,
                                                            std::size_t slot) {
  std::vector<native::CF_CALLBACK_REGISTRATION> t;
  if (h.CancelFetchData) t.push_back({CfCallbackTypeCancelFetchData, kEntries[slot].cancel});
  if (h.FetchData) t.push_back({CfCallbackTypeFetchData, kEntries[slot].fetch});
  if (h.NotifyRename) t.push_back({CfCallbackTypeNotifyRename, kEntries[slot].rename});
  if (h.NotifyRenameCompletion) {
    t.push_back({CfCallbackTypeNotifyRenameCompletion, kEntries[slot].renameCompletion});
  }
  t.push_back({CfCallbackTypeNone, nullptr});
  return t;
}

}  // namespace cfapi
