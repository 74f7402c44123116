/*
 * Carries a request's profile from text to a checked form that later steps reuse without parsing
 * again. Parse stores the library's model and its engine view behind the type-erased `parsed`
 * pointer, and Compile, EngineProfileOf and the native validator cast that pointer back. The cast
 * has no type check, so a non-null `parsed` must come from this codec; a null one gives the
 * invalid profile error. The store half is separate: it forwards to the profile library's store
 * and changes its metadata into the host's type.
 */
#include "client/runtime/host/profile_codec.h"

#include <string>
#include <utility>

#include "client/runtime/engine/core/identity.h"
#include "client/runtime/profile/compile/engine_codec.h"
#include "client/runtime/profile/compile/native.h"
#include "client/runtime/profile/parse.h"
#include "client/runtime/profile/profile.h"
#include "client/runtime/profile/store.h"

namespace vantora::host {
namespace {

// What a Profile made here points at.
struct ParsedProfile {
  profile::Profile model;
  engine::EngineProfile view;
};

ProfileMetadata ToHost(const profile::Metadata& m) { return {m.ID, m.Engine, m.Transport}; }

class StoreAdapter : public ProfileStore {
 public:
  explicit StoreAdapter(profile::Store store) : store_(std::move(store)) {}
  Result<std::string> Load(std::string_view id) override { return store_.Load(id); }
  Result<ProfileMetadata> Save(std::string_view document) override {
    Result<profile::Metadata> saved = store_.Save(document);
    if (!saved) return saved.error();
    return ToHost(*saved);
  }
  Result<std::vector<ProfileMetadata>> List() override {
    Result<std::vector<profile::Metadata>> list = store_.List();
    if (!list) return list.error();
    std::vector<ProfileMetadata> out;
    out.reserve(list->size());
    for (const profile::Metadata& m : *list) out.push_back(ToHost(m));
    return out;
  }

 private:
  // Const, so the adapter can use only the const operations of the store.
  const profile::Store store_;
};

}  // namespace

ProfileCodec HostProfileCodec() {
  ProfileCodec codec;
  codec.Parse = [](std::string_view document) -> Result<Profile> {
    Result<profile::Profile> parsed = profile::Parse(document);
    // The parser's own error is dropped for the general invalid profile error, while a failure to
    // build the engine view passes through unchanged.
    if (!parsed) return profile::ErrInvalid();
    Result<engine::EngineProfile> view = profile::EngineProfileView(*parsed);
    if (!view) return view.error();
    Profile out;
    out.document = std::string(document);
    // Read before the view is moved into ParsedProfile below.
    out.tun_enabled = view->tun_enabled;
    // Copies of the Profile share this one immutable object, and the shared pointer keeps the
    // right deleter though its type is erased.
    out.parsed =
        std::make_shared<const ParsedProfile>(ParsedProfile{std::move(*parsed), std::move(*view)});
    return out;
  };
  // The compiled configuration is thrown away; the caller learns only whether compiling works.
  codec.Compile = [](const Profile& p) -> Status {
    if (!p.parsed) return profile::ErrInvalid();
    Result<engine::Config> config =
        profile::Compile(static_cast<const ParsedProfile*>(p.parsed.get())->model);
    if (!config) return config.error();
    return OkStatus();
  };
  return codec;
}

Result<engine::EngineProfile> EngineProfileOf(const Profile& p) {
  if (!p.parsed) return profile::ErrInvalid();
  return static_cast<const ParsedProfile*>(p.parsed.get())->view;
}

ProfileOpFn NativeProfileValidator(std::filesystem::path engines, std::filesystem::path work_root) {
  // The paths are held by value because the returned function outlives this call.
  return [engines = std::move(engines), work_root = std::move(work_root)](
             const Context& ctx, const Profile& p) -> Status {
    if (!p.parsed) return profile::ErrInvalid();
    const profile::Profile& model = static_cast<const ParsedProfile*>(p.parsed.get())->model;
    // Compiling comes first, so a profile that cannot compile fails before an engine is looked
    // for.
    Result<engine::Config> config = profile::Compile(model);
    if (!config) return config.error();
    Result<std::shared_ptr<engine::Process>> runner =
        engine::LocateEngine(engines, model.Engine, work_root);
    if (!runner) return runner.error();
    return (*runner)->Validate(ctx, *config);
  };
}

Result<std::shared_ptr<ProfileStore>> OpenHostProfileStore(const std::filesystem::path& dir) {
  Result<profile::Store> store = profile::NewStore(dir);
  if (!store) return store.error();
  return std::shared_ptr<ProfileStore>(std::make_shared<StoreAdapter>(std::move(*store)));
}

}  // namespace vantora::host
