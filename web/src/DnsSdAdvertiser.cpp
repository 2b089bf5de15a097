// DNS-SD announcement through the Avahi client library and its threaded poll.
#include "web/DnsSdAdvertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "platform/log.h"

namespace web {

// Fixed TXT entries: JPEG, PNG and PDF; colour, grey and binary; platen only, no duplex. The
// model, UUID and admin URL are filled in.
std::vector<std::string> UscanTxt(const std::string& makeAndModel, const std::string& uuid,
                                  const std::string& adminUrl) {
  return {"txtvers=1",
          "vers=2.63",
          "ty=" + makeAndModel,
          "rs=eSCL",
          "representation=",
          "pdl=image/jpeg,image/png,application/pdf",
          "cs=color,grayscale,binary",
          "is=platen",
          "duplex=F",
          "uuid=" + uuid,
          "adminurl=" + adminUrl,
          "note="};
}

class DnsSdAdvertiser::Impl {
 public:
  ~Impl() {
    // Stopping the poll first: its thread must not run a callback while we free things.
    if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
    if (group_ != nullptr) avahi_entry_group_free(group_);
    if (client_ != nullptr) avahi_client_free(client_);
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
    if (name_ != nullptr) avahi_free(name_);
  }

  // A failure at any step leaves what was already made in place for the destructor to free.
  bool Start(DnsSdRecord record) {
    record_ = std::move(record);
    // The name is kept as an Avahi-allocated string because collisions replace it with
    // avahi_alternative_service_name, which is released with avahi_free.
    name_ = avahi_strdup(record_.name.c_str());
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) {
      VLOG(Web, Warning) << "DNS-SD: cannot make Avahi's poll loop; the scanner is not announced";
      return false;
    }
    int error = 0;
    // AVAHI_CLIENT_NO_FAIL: without a daemon the client waits for one instead of failing.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, ClientChanged,
                               this, &error);
    if (client_ == nullptr) {
      VLOG(Web, Warning) << "DNS-SD: Avahi client failed: " << avahi_strerror(error)
                         << "; the scanner is not announced";
      return false;
    }
    if (avahi_threaded_poll_start(poll_) < 0) {
      VLOG(Web, Warning) << "DNS-SD: Avahi's poll thread did not start";
      return false;
    }
    return true;
  }

 private:
  static void ClientChanged(AvahiClient* client, AvahiClientState state, void* data) {
    auto* self = static_cast<Impl*>(data);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        // The daemon is up, so the service is added and committed. After a reset this publishes
        // again.
        self->Publish(client);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // On a host name collision or daemon re-registration, the service is withdrawn. Publish
        // runs again on the next RUNNING state.
        if (self->group_ != nullptr) avahi_entry_group_reset(self->group_);
        break;
      case AVAHI_CLIENT_CONNECTING:
        VLOG(Web, Warning) << "DNS-SD: avahi-daemon is not reachable; announcing once it runs";
        break;
      case AVAHI_CLIENT_FAILURE:
        VLOG(Web, Warning) << "DNS-SD: Avahi failed: " << avahi_strerror(avahi_client_errno(client))
                           << "; the scanner is not announced";
        break;
    }
  }

  static void GroupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      VLOG(Web, Info) << "DNS-SD: announced \"" << self->name_ << "\" as _uscan._tcp";
    } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // Another host took the name, for example "X" becoming "X #2". The group is emptied and
      // published again under the new name.
      char* other = avahi_alternative_service_name(self->name_);
      avahi_free(self->name_);
      self->name_ = other;
      avahi_entry_group_reset(group);
      self->Publish(avahi_entry_group_get_client(group));
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      VLOG(Web, Warning) << "DNS-SD: announcing failed: "
                         << avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group)));
    }
  }

  // Makes the entry group once and adds the service only while the group is empty. A repeated
  // RUNNING state therefore does not add the service twice.
  void Publish(AvahiClient* client) {
    if (group_ == nullptr) group_ = avahi_entry_group_new(client, GroupChanged, this);
    if (group_ == nullptr || !avahi_entry_group_is_empty(group_)) return;
    AvahiStringList* txt = nullptr;
    // The TXT entries are built in a new string list, freed right after the add call.
    for (const std::string& entry : record_.txt) txt = avahi_string_list_add(txt, entry.c_str());
    int rc = avahi_entry_group_add_service_strlst(
        group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0), name_,
        "_uscan._tcp", nullptr, nullptr, static_cast<std::uint16_t>(record_.port), txt);
    avahi_string_list_free(txt);
    // A name already taken locally: retries with the next alternative name until the add no longer
    // collides.
    if (rc == AVAHI_ERR_COLLISION) {
      char* other = avahi_alternative_service_name(name_);
      avahi_free(name_);
      name_ = other;
      avahi_entry_group_reset(group_);
      Publish(client);
      return;
    }
    // The group is committed only when the add succeeded. Either failure is logged with Avahi's
    // error text.
    if (rc >= 0) rc = avahi_entry_group_commit(group_);
    if (rc < 0) {
      VLOG(Web, Warning) << "DNS-SD: cannot announce: " << avahi_strerror(rc);
    }
  }

  DnsSdRecord record_;
  char* name_ = nullptr;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
};

DnsSdAdvertiser::DnsSdAdvertiser() = default;
DnsSdAdvertiser::~DnsSdAdvertiser() = default;

// Each call makes a fresh Impl, and a running one from an earlier call is torn down first.
bool DnsSdAdvertiser::Start(DnsSdRecord record) {
  impl_ = std::make_unique<Impl>();
  return impl_->Start(std::move(record));
}

}  // namespace web
