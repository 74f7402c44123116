// The emulated filtering engine: sessions over the machine's wfp table, one writer at a time
// through wfp/writer.lock, changes of a transaction kept in the session until commit.
#include <algorithm>
#include <optional>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/ids/ids.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/owner.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/wfp/wfp.h"
#include "client/runtime/platform/wfp/wfp_state_emulated.h"

namespace vantora::platform {
namespace {

using wfp_internal::EngineState;
using wfp_internal::LoadState;
using wfp_internal::SaveState;
using wfp_internal::Stored;

// Win32 error code Change returns when a change is tried inside a read-only transaction.
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kInvalidParameter = 87;

Error Closed() { return Error(kWfpSessionClosed); }

// Takes the list by non-const reference so that the delete methods can pass the iterator straight
// to erase. The end iterator means no such key.
template <typename T>
auto FindKey(std::vector<Stored<T>>& list, const WfpGuid& key) {
  return std::find_if(list.begin(), list.end(),
                      [&](const Stored<T>& s) { return s.object.key == key; });
}

template <typename T>
bool HasKey(const std::vector<Stored<T>>& list, const WfpGuid& key) {
  return std::any_of(list.begin(), list.end(),
                     [&](const Stored<T>& s) { return s.object.key == key; });
}

// A zero key asks the engine to pick one. The add methods call this before CheckAdd, so the fault
// point and the duplicate test see the final key.
Result<WfpGuid> KeyOrNew(const WfpGuid& key) {
  if (!IsZeroGuid(key)) return key;
  Result<ids::GuidBytes> fresh = ids::NewGuidBytes();
  if (!fresh) return fresh.error();
  return *fresh;
}

// One shared bit is enough: action 6 with mask 2 gives 2 and matches. A mask of 0 matches no
// action.
bool ActionInMask(uint32_t action, uint32_t mask) { return (action & mask) != 0; }

// Pages through a private copy of the filters that matched when the enumeration was created. Later
// changes in the session or the store do not show up in it.
class EmulatedFilterEnum final : public WfpFilterEnum {
 public:
  explicit EmulatedFilterEnum(std::vector<WfpFilter> filters) : filters_(std::move(filters)) {}

  // Returns up to max_entries filters and moves on; an empty page means the end. With 5 filters
  // and a page size of 2, the calls give 2, 2, 1 and then 0 filters.
  Result<std::vector<WfpFilter>> Next(uint32_t max_entries) override {
    if (max_entries == 0) return Error::Win(kInvalidParameter, "wfp enumeration: page size 0");
    // Counted before the fault point, so the first call is "page 1". A failed call uses up its
    // page number but leaves next_ alone, so the next call returns the filters the failed one
    // would have.
    ++page_;
    if (Status s = FaultPoint(kOpWfpEnumPage, "page " + std::to_string(page_)); !s) {
      return s.error();
    }
    // next_ grows by no more than what is left, so it stays at or below the size and this
    // subtraction cannot wrap.
    const size_t take = std::min<size_t>(max_entries, filters_.size() - next_);
    std::vector<WfpFilter> page(filters_.begin() + static_cast<ptrdiff_t>(next_),
                                filters_.begin() + static_cast<ptrdiff_t>(next_ + take));
    next_ += take;
    return page;
  }

 private:
  std::vector<WfpFilter> filters_;
  size_t next_ = 0;
  uint64_t page_ = 0;
};

// One session over the shared table. Outside a transaction, each change locks, loads, edits and
// saves on its own. Inside one, changes gather in txn_ and reach the store only at commit. A
// dynamic session also tags its objects with id_, so that they can be removed with it.
class EmulatedSession final : public WfpSession {
 public:
  EmulatedSession(WfpSessionOptions options, std::string id)
      : options_(std::move(options)), id_(std::move(id)) {}
  // Closing here discards an open transaction and removes a dynamic session's objects. A
  // destructor has no way to report the error, so it is dropped.
  ~EmulatedSession() override { IgnoreError(Close()); }

  // A failed open leaves the session closed with nothing registered.
  Status Open() {
    // Set first so that an early return leaves the session closed, and the destructor's Close then
    // returns at once without touching the store.
    closed_ = true;
    if (Status s = FaultPoint(kOpWfpOpen, options_.name); !s) return s;
    if (options_.dynamic) {
      // Goes to Implicit directly, because Change refuses to work while closed_ is still true.
      Status s = Implicit([&](EngineState& state) -> Status {
        // The entry must be in the store before any object carries this id: LoadState drops tagged
        // objects whose session is not listed. The stamp is what it later uses to tell whether the
        // owner is alive.
        state.sessions[id_] = {SelfStamp(), options_.name};
        return OkStatus();
      });
      if (!s) return s;
    }
    closed_ = false;
    return OkStatus();
  }

  Status Close() override {
    if (closed_) return OkStatus();
    // Set before any step that can fail, so a failed close is not repeated: a second call, or the
    // destructor, returns OK and does nothing.
    closed_ = true;
    // An open transaction is abandoned, and its writer lock given up, before Implicit below
    // acquires the same lock for the cleanup.
    txn_.reset();
    lock_.reset();
    if (Status s = FaultPoint(kOpWfpClose, options_.name); !s) return s;
    if (!options_.dynamic) return OkStatus();
    return Implicit([&](EngineState& state) -> Status {
      DropSession(state, id_);
      return OkStatus();
    });
  }

  bool IsClosed() const override { return closed_; }
  bool IsDynamic() const override { return options_.dynamic; }

  Status BeginTransaction(bool read_only) override {
    if (closed_) return Closed();
    // Transactions do not nest; the open one must be committed or aborted first.
    if (txn_) return Error::Win(kFwpTxnInProgress, "wfp begin: a transaction is open");
    if (Status s = FaultPoint(kOpWfpBegin, options_.name); !s) return s;
    // Kept local until the state has loaded, so a failed load leaves the session without a
    // transaction and without the lock.
    std::optional<TableLock> lock;
    // A read-only transaction takes no lock and does not wait for a writer; it works on the
    // snapshot loaded below.
    if (!read_only) {
      Result<TableLock> held = AcquireWriter();
      if (!held) return held.error();
      lock.emplace(std::move(*held));
    }
    // Loaded after the lock is held, so no other writer that takes the lock can change the table
    // between this read and the commit.
    Result<EngineState> state = LoadState();
    if (!state) return state.error();
    txn_ = std::move(*state);
    read_only_ = read_only;
    lock_ = std::move(lock);
    return OkStatus();
  }

  Status CommitTransaction() override {
    if (closed_) return Closed();
    if (!txn_) return Error::Win(kFwpNoTxnInProgress, "wfp commit: no transaction");
    // A commit that fails abandons the transaction: nothing of it reaches the store.
    std::optional<EngineState> state = std::move(txn_);
    // A moved-from optional still holds a value. Without the reset, the session would go on
    // reporting an open transaction.
    txn_.reset();
    // Moved to a local so that the lock stays held until SaveState has finished and is released on
    // each way out.
    std::optional<TableLock> lock = std::move(lock_);
    lock_.reset();
    if (Status s = FaultPoint(kOpWfpCommit, options_.name); !s) return s;
    if (read_only_) return OkStatus();
    return SaveState(*state);
  }

  Status AbortTransaction() override {
    if (closed_) return Closed();
    if (!txn_) return Error::Win(kFwpNoTxnInProgress, "wfp abort: no transaction");
    // The transaction ends before the fault point runs, so an abort that reports an error has
    // still dropped the changes and the lock.
    txn_.reset();
    lock_.reset();
    return FaultPoint(kOpWfpAbort, options_.name);
  }

  Status AddProvider(const WfpProvider& provider) override {
    return Change([&](EngineState& state) -> Status {
      // Copied because the key may be filled in; the caller's object stays as it was.
      WfpProvider p = provider;
      Result<WfpGuid> key = KeyOrNew(p.key);
      if (!key) return key.error();
      p.key = *key;
      if (Status s = CheckAdd(p.key, p.flags); !s) return s;
      if (HasKey(state.providers, p.key)) return Exists("provider", p.key);
      state.providers.push_back({std::move(p), SessionTag()});
      return OkStatus();
    });
  }

  Result<WfpProvider> GetProvider(const WfpGuid& key) override {
    return Get<WfpProvider>(&EngineState::providers, key, kFwpProviderNotFound, "provider");
  }

  Status DeleteProvider(const WfpGuid& key) override {
    return Change([&](EngineState& state) -> Status {
      // Runs before the lookup, so an injected fault wins over "not found".
      if (Status s = FaultPoint(kOpWfpDelete, WfpGuidText(key)); !s) return s;
      auto it = FindKey(state.providers, key);
      if (it == state.providers.end()) return Missing(kFwpProviderNotFound, "provider", key);
      // Both sublayers and filters can name a provider, so both are searched. An object without a
      // provider does not compare equal to any key.
      const bool used = std::any_of(state.sublayers.begin(), state.sublayers.end(),
                                    [&](const auto& s) { return s.object.provider == key; }) ||
                        std::any_of(state.filters.begin(), state.filters.end(),
                                    [&](const auto& f) { return f.object.provider == key; });
      if (used) return Error::Win(kFwpInUse, "wfp provider " + WfpGuidText(key) + " is in use");
      state.providers.erase(it);
      return OkStatus();
    });
  }

  Result<std::vector<WfpProvider>> ListProviders() override {
    return List<WfpProvider>(&EngineState::providers);
  }

  Status AddSublayer(const WfpSublayer& sublayer) override {
    return Change([&](EngineState& state) -> Status {
      WfpSublayer s = sublayer;
      Result<WfpGuid> key = KeyOrNew(s.key);
      if (!key) return key.error();
      s.key = *key;
      if (Status st = CheckAdd(s.key, s.flags); !st) return st;
      if (HasKey(state.sublayers, s.key)) return Exists("sublayer", s.key);
      // Looks in the state being changed, so a provider added earlier in the same transaction
      // counts although it is not committed yet.
      if (s.provider && !HasKey(state.providers, *s.provider)) {
        return Missing(kFwpProviderNotFound, "provider", *s.provider);
      }
      state.sublayers.push_back({std::move(s), SessionTag()});
      return OkStatus();
    });
  }

  Result<WfpSublayer> GetSublayer(const WfpGuid& key) override {
    return Get<WfpSublayer>(&EngineState::sublayers, key, kFwpSublayerNotFound, "sublayer");
  }

  Status DeleteSublayer(const WfpGuid& key) override {
    return Change([&](EngineState& state) -> Status {
      if (Status s = FaultPoint(kOpWfpDelete, WfpGuidText(key)); !s) return s;
      auto it = FindKey(state.sublayers, key);
      if (it == state.sublayers.end()) return Missing(kFwpSublayerNotFound, "sublayer", key);
      // A sublayer goes only after its filters, which keeps stored filters from pointing at a
      // missing one.
      if (std::any_of(state.filters.begin(), state.filters.end(),
                      [&](const auto& f) { return f.object.sublayer == key; })) {
        return Error::Win(kFwpInUse, "wfp sublayer " + WfpGuidText(key) + " is in use");
      }
      state.sublayers.erase(it);
      return OkStatus();
    });
  }

  Result<std::vector<WfpSublayer>> ListSublayers() override {
    return List<WfpSublayer>(&EngineState::sublayers);
  }

  Result<uint64_t> AddFilter(const WfpFilter& filter) override {
    // Change hands back only a Status, so the lambda passes the new id out through this variable.
    uint64_t id = 0;
    Status status = Change([&](EngineState& state) -> Status {
      WfpFilter f = filter;
      Result<WfpGuid> key = KeyOrNew(f.key);
      if (!key) return key.error();
      f.key = *key;
      if (Status s = CheckAdd(f.key, f.flags); !s) return s;
      if (HasKey(state.filters, f.key)) return Exists("filter", f.key);
      if (IsZeroGuid(f.layer)) return Error::Win(kFwpLayerNotFound, "wfp filter: no layer");
      // A zero sublayer means none was named and is accepted without a lookup.
      if (!IsZeroGuid(f.sublayer) && !HasKey(state.sublayers, f.sublayer)) {
        return Missing(kFwpSublayerNotFound, "sublayer", f.sublayer);
      }
      if (f.provider && !HasKey(state.providers, *f.provider)) {
        return Missing(kFwpProviderNotFound, "provider", *f.provider);
      }
      // Taken after the checks, so a refused filter uses up no id. The counter is part of the
      // state: if next_id is 7, the filter gets 7 and the next one 8, but after an abort 7 is
      // handed out again.
      f.id = state.next_id++;
      // Worked out once here and stored with the filter, replacing whatever the caller had put in
      // the field.
      f.effective_weight = wfp_internal::EffectiveWeight(f.weight);
      id = f.id;
      state.filters.push_back({std::move(f), SessionTag()});
      return OkStatus();
    });
    if (!status) return status.error();
    return id;
  }

  Result<WfpFilter> GetFilter(const WfpGuid& key) override {
    return Get<WfpFilter>(&EngineState::filters, key, kFwpFilterNotFound, "filter");
  }

  Result<WfpFilter> GetFilterById(uint64_t id) override {
    Result<EngineState> state = View();
    if (!state) return state.error();
    for (const auto& f : state->filters) {
      if (f.object.id == id) return f.object;
    }
    return Error::Win(kFwpFilterNotFound, "wfp filter id " + std::to_string(id) + " not found");
  }

  Status DeleteFilter(const WfpGuid& key) override {
    return Change([&](EngineState& state) -> Status {
      if (Status s = FaultPoint(kOpWfpDelete, WfpGuidText(key)); !s) return s;
      auto it = FindKey(state.filters, key);
      if (it == state.filters.end()) return Missing(kFwpFilterNotFound, "filter", key);
      state.filters.erase(it);
      return OkStatus();
    });
  }

  Status DeleteFilterById(uint64_t id) override {
    return Change([&](EngineState& state) -> Status {
      if (Status s = FaultPoint(kOpWfpDelete, "id " + std::to_string(id)); !s) return s;
      auto it = std::find_if(state.filters.begin(), state.filters.end(),
                             [&](const auto& f) { return f.object.id == id; });
      if (it == state.filters.end()) {
        return Error::Win(kFwpFilterNotFound, "wfp filter id " + std::to_string(id) + " not found");
      }
      state.filters.erase(it);
      return OkStatus();
    });
  }

  Result<std::unique_ptr<WfpFilterEnum>> CreateFilterEnum(
      const std::optional<WfpFilterTemplate>& filter_template) override {
    Result<EngineState> state = View();
    if (!state) return state.error();
    // Filled from View, so an enumeration made inside a transaction includes its uncommitted
    // filters.
    std::vector<WfpFilter> matching;
    for (const auto& f : state->filters) {
      if (filter_template) {
        // With a template, the layer must match exactly, the provider only if the template names
        // one, and the action must share a bit with the mask. Without a template, all filters are
        // listed.
        if (f.object.layer != filter_template->layer) continue;
        if (filter_template->provider && f.object.provider != filter_template->provider) continue;
        if (!ActionInMask(f.object.action, filter_template->action_mask)) continue;
      }
      matching.push_back(f.object);
    }
    // Pages come out by rising id, whatever order the table holds.
    std::sort(matching.begin(), matching.end(),
              [](const WfpFilter& a, const WfpFilter& b) { return a.id < b.id; });
    return std::unique_ptr<WfpFilterEnum>(new EmulatedFilterEnum(std::move(matching)));
  }

 private:
  // Removes the session entry together with its objects. The id must not be empty, since an empty
  // one would match the objects that belong to no dynamic session.
  static void DropSession(EngineState& state, const std::string& id) {
    state.sessions.erase(id);
    auto mine = [&](const auto& object) { return object.session == id; };
    std::erase_if(state.providers, mine);
    std::erase_if(state.sublayers, mine);
    std::erase_if(state.filters, mine);
  }

  // The empty tag marks an object that is not bound to a session's life; LoadState keeps such
  // objects after the process ends.
  std::string SessionTag() const { return options_.dynamic ? id_ : std::string(); }

  // Checks shared by the three add methods. The fault point comes first, then the flag rule: a
  // persistent object would outlive a dynamic session, whose objects go when it closes.
  Status CheckAdd(const WfpGuid& key, uint32_t flags) const {
    if (Status s = FaultPoint(kOpWfpAdd, WfpGuidText(key)); !s) return s;
    if (options_.dynamic && (flags & kWfpFlagPersistent) != 0) {
      return Error::Win(kFwpDynamicSessionInProgress,
                        "wfp: a persistent object cannot be added from a dynamic session");
    }
    return OkStatus();
  }

  static Error Exists(const char* what, const WfpGuid& key) {
    return Error::Win(kFwpAlreadyExists,
                      std::string("wfp ") + what + " " + WfpGuidText(key) + " already exists");
  }
  static Error Missing(uint32_t code, const char* what, const WfpGuid& key) {
    return Error::Win(code, std::string("wfp ") + what + " " + WfpGuidText(key) + " not found");
  }

  // Waits up to txn_wait for the single writer lock. It serves both explicit transactions and
  // single changes, so either can end in kFwpTimeout.
  Result<TableLock> AcquireWriter() {
    Clock& clock = options_.clock != nullptr ? *options_.clock : Clock::System();
    if (Status s = EnsureMachineFolder(wfp_internal::WriterPath().parent_path()); !s) {
      return s.error();
    }
    ScopedContext wait = WithTimeout(Context::Background(clock), options_.txn_wait);
    Result<TableLock> lock = TableLock::Acquire(wait.ctx, wfp_internal::WriterPath());
    // The lock wait reads its deadline from the clock, so it can give up before the deadline's
    // timer has marked the context done: both mean the wait ran out.
    const std::optional<Duration> left = wait.ctx.Remaining();
    // Only a failure with the time used up becomes kFwpTimeout. One that comes with 200 ms left is
    // returned below with its own error.
    if (!lock && (wait.ctx.Done() || (left && *left <= Duration::zero()))) {
      return Error::Win(kFwpTimeout, "wfp begin: another transaction held the engine for " +
                                         std::to_string(options_.txn_wait.count()) + " ms");
    }
    return lock;
  }

  // One change as its own transaction: under the writer lock, read, change, write.
  Status Implicit(const std::function<Status(EngineState&)>& change) {
    // Held until return, so load, change and save form one step among writers; without it, two
    // processes could each save over the other's change.
    Result<TableLock> lock = AcquireWriter();
    if (!lock) return lock.error();
    Result<EngineState> state = LoadState();
    if (!state) return state.error();
    // Returning before SaveState leaves the store untouched when the change is refused.
    if (Status s = change(*state); !s) return s;
    return SaveState(*state);
  }

  // A change inside the open transaction, or as its own. A failed change leaves the
  // transaction's state as it was.
  Status Change(const std::function<Status(EngineState&)>& change) {
    if (closed_) return Closed();
    if (!txn_) return Implicit(change);
    if (read_only_) return Error::Win(kAccessDenied, "wfp: a read-only transaction cannot change");
    EngineState copy = *txn_;
    if (Status s = change(copy); !s) return s;
    txn_ = std::move(copy);
    return OkStatus();
  }

  // The state reads see: the open transaction's, or the store's.
  Result<EngineState> View() {
    if (closed_) return Closed();
    // Hands out a copy, so callers can work on the result without altering the transaction.
    if (txn_) return *txn_;
    return LoadState();
  }

  // The member pointer picks which of the state's lists to read. Only the objects are returned;
  // the session tags stay inside the engine.
  template <typename T>
  Result<std::vector<T>> List(std::vector<Stored<T>> EngineState::*member) {
    Result<EngineState> state = View();
    if (!state) return state.error();
    std::vector<T> out;
    for (const auto& item : (*state).*member) out.push_back(item.object);
    return out;
  }

  template <typename T>
  Result<T> Get(std::vector<Stored<T>> EngineState::*member, const WfpGuid& key, uint32_t code,
                const char* what) {
    Result<EngineState> state = View();
    if (!state) return state.error();
    auto& list = (*state).*member;
    auto it = FindKey(list, key);
    if (it == list.end()) return Missing(code, what, key);
    return it->object;
  }

  WfpSessionOptions options_;
  std::string id_;
  bool closed_ = false;
  // Has meaning only for a transaction; each successful begin sets it anew.
  bool read_only_ = false;
  // Holds a value exactly while a transaction is open; it is the working copy that changes replace
  // and commit saves.
  std::optional<EngineState> txn_;
  // Held only during a read-write transaction; a single change keeps its lock in Implicit instead.
  std::optional<TableLock> lock_;
};

}  // namespace

// If the open fails, the session object is destroyed here, and its Close does nothing because Open
// left it closed.
Result<std::unique_ptr<WfpSession>> WfpSession::Open(const WfpSessionOptions& options) {
  Result<std::string> id = ids::NewId32();
  if (!id) return id.error();
  auto session = std::make_unique<EmulatedSession>(options, *id);
  if (Status s = session->Open(); !s) return s.error();
  return std::unique_ptr<WfpSession>(std::move(session));
}

}  // namespace vantora::platform
