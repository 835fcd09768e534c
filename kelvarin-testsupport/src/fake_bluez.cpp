/*
 * Stands in for the BlueZ daemon on a test's bus. It owns "org.bluez", publishes adapters and
 * devices as objects under an object manager at "/", and serves agent, GATT application and
 * advertisement registration. All bus work runs on one loop thread owned by State: the test's
 * calls post closures to that thread through an eventfd and wait on a promise, while plain queries
 * read the model under State::mutex from any thread. Each handled call is recorded as text, and a
 * failure injected with fail() makes the matching call answer org.bluez.Error.Failed. Pairing and
 * characteristic reads and writes call back into the registered agent and application.
 */
#include "kelvarin_testsupport/fake_bluez.h"

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace kelvarin_testsupport {

namespace {

constexpr const char* kService = "org.bluez";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kAgentManager = "org.bluez.AgentManager1";
constexpr const char* kAgent = "org.bluez.Agent1";
constexpr const char* kGattManager = "org.bluez.GattManager1";
constexpr const char* kAdvertisingManager = "org.bluez.LEAdvertisingManager1";
constexpr const char* kAdvertisement = "org.bluez.LEAdvertisement1";
constexpr const char* kGattService = "org.bluez.GattService1";
constexpr const char* kGattCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kFailed = "org.bluez.Error.Failed";
// The limit on a call back into a client's agent or characteristic. The waits on the test's side
// allow five seconds more, so the bus call's own timeout answers first.
constexpr auto kCallTimeout = std::chrono::seconds(25);

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

// Every colon in the result becomes an underscore: adapter "hci0" with address "AA:BB:CC:DD:EE:FF"
// gives "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF".
std::string device_path(const std::string& adapter, const std::string& address) {
  std::string path = "/org/bluez/" + adapter + "/dev_" + address;
  std::replace(path.begin(), path.end(), ':', '_');
  return path;
}

// A variant's value as text, for the advertisement's record.
std::string variant_text(const sdbus::Variant& value) {
  // Strings stay as they are and booleans become "true" or "false". String arrays are joined with
  // commas ({"a","b"} gives "a,b"), and any other type shows as its D-Bus type signature in angle
  // brackets.
  if (value.containsValueOfType<std::string>()) return value.get<std::string>();
  if (value.containsValueOfType<bool>()) return value.get<bool>() ? "true" : "false";
  if (value.containsValueOfType<std::vector<std::string>>()) {
    std::string out;
    for (const auto& item : value.get<std::vector<std::string>>()) {
      if (!out.empty()) out += ",";
      out += item;
    }
    return out;
  }
  return std::string("<") + value.peekValueType() + ">";
}

}  // namespace

// All state behind a FakeBluez. The mutex guards the model that the test inspects. Once the loop
// thread has started, the connection, objects and proxies are touched only on that thread, so
// every sdbus call happens on a single thread.
struct FakeBluez::State {
  // One entry per add_adapter name; `object` is the exported "/org/bluez/<name>". Powered and
  // pairable start false.
  struct Adapter {
    std::string address;
    bool powered = false;
    bool pairable = false;
    std::unique_ptr<sdbus::IObject> object;
  };
  // Keyed by object path. paired_reads counts reads of the Paired property, so a test can see
  // whether and how often the client asked.
  struct Device {
    std::string adapter;
    std::string address;
    bool paired = false;
    bool bonded = false;
    bool connected = false;
    int paired_reads = 0;
    std::unique_ptr<sdbus::IObject> object;
  };
  // The caller's unique bus name and the path it registered, so the fake can call back to that
  // exact connection.
  struct Registration {
    std::string owner;
    std::string path;
  };

  mutable std::mutex mutex;  // everything below the connection
  std::vector<std::string> calls;
  // Maps a call key such as "RegisterAgent", "Set Powered" or "Get Address" to the message its
  // org.bluez.Error.Failed carries.
  std::map<std::string, std::string> failures;
  std::map<std::string, Adapter> adapters;
  std::map<std::string, Device> devices;
  // A copy of the registration that RequestDefaultAgent picked from `agents`, which keeps every
  // RegisterAgent in order, duplicates included.
  std::optional<Registration> agent;  // the default agent
  std::vector<Registration> agents;
  std::optional<Application> application;
  std::string application_owner;
  std::optional<std::map<std::string, std::string>> advertisement;
  std::string advertisement_key;  // "adapter path"

  // Loop thread only.
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IObject> root;
  std::unique_ptr<sdbus::IObject> manager;
  // Every proxy made by proxy() stays here until the destructor, so a proxy whose asynchronous
  // reply is still pending stays alive.
  std::vector<std::unique_ptr<sdbus::IProxy>> proxies;
  // An eventfd that each post() bumps; the loop polls it next to the bus descriptor and drains it
  // after waking.
  int wake_fd = -1;
  // Set by the destructor on the test's thread and read by the loop at the top of each pass.
  std::atomic<bool> stopping{false};
  std::mutex posted_mutex;
  std::deque<std::function<void()>> posted;
  std::thread thread;

  // ---- the loop ----
  void post(std::function<void()> work) {
    {
      // The queue has a lock of its own; the eight-byte eventfd write after it wakes the loop even
      // while the loop waits in poll on the bus.
      std::lock_guard lock(posted_mutex);
      posted.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
  }

  // Runs `work` on the loop thread and waits for its value.
  template <typename T>
  T on_loop(std::function<T()> work) {
    // The promise is held by shared_ptr because the posted closure has to be copyable to fit in
    // std::function. This must only be called off the loop thread: on that thread, future.get()
    // would wait for work that only the same thread can run. An exception thrown by `work` travels
    // through the promise and is rethrown here, in the caller.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    post([promise, work = std::move(work)] {
      try {
        if constexpr (std::is_void_v<T>) {
          work();
          promise->set_value();
        } else {
          promise->set_value(work());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return future.get();
  }

  // Each pass drains every pending bus request first, then runs the batch of posted work. When
  // work ran, the loop goes round again at once, since that work may have queued bus traffic.
  // Otherwise it polls the bus descriptor and the eventfd, with sdbus's timeout capped at 100 ms
  // so a set stopping flag is seen within that time.
  void run() {
    while (!stopping) {
      try {
        while (connection->processPendingRequest()) {
        }
        std::deque<std::function<void()>> work;
        {
          std::lock_guard lock(posted_mutex);
          // Swapping the whole queue out under the lock lets a closure post further work without
          // waiting on posted_mutex; that work runs on the next pass.
          work.swap(posted);
        }
        for (auto& item : work) item();
        if (!work.empty()) continue;
        const auto poll_data = connection->getEventLoopPollData();
        pollfd fds[2] = {{poll_data.fd, poll_data.events, 0}, {wake_fd, POLLIN, 0}};
        int timeout = poll_data.getPollTimeout();
        if (timeout < 0 || timeout > 100) timeout = 100;
        ::poll(fds, 2, timeout);
        if ((fds[1].revents & POLLIN) != 0) {
          std::uint64_t count = 0;
          // Reading the eventfd resets its counter to zero, so the next poll blocks again.
          [[maybe_unused]] auto got = ::read(wake_fd, &count, sizeof count);
        }
      } catch (const std::exception&) {
        // A broken bus ends nothing here; the test sees missing answers.
      }
    }
  }

  // ---- helpers (loop thread) ----
  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }

  // Whether the registered application's characteristic `uuid` asks for an
  // authenticated link. Takes the lock.
  bool protects(const std::string& uuid);

  // Throws the injected failure of `what`, if any. Takes the lock.
  void check_failure(const std::string& what) {
    // The message is copied and the lock released before the throw, so callers may take mutex
    // themselves afterwards. Handlers call this before record(), so an injected failure leaves no
    // entry in calls.
    std::string message;
    {
      std::lock_guard lock(mutex);
      auto it = failures.find(what);
      if (it == failures.end()) return;
      message = it->second;
    }
    throw sdbus::Error(kFailed, message);
  }

  // A new proxy for each call back, kept in proxies for the fake's whole lifetime.
  sdbus::IProxy& proxy(const std::string& destination, const std::string& path) {
    proxies.push_back(sdbus::createProxy(*connection, destination, path));
    return *proxies.back();
  }

  // Exports "/org/bluez/<name>" with Adapter1 properties and methods plus GattManager1 and
  // LEAdvertisingManager1. adapters[name] must already exist. Getters and handlers look the
  // adapter up by name under mutex on every call, so they see changes the test makes.
  void make_adapter_object(const std::string& name) {
    const std::string path = "/org/bluez/" + name;
    auto object = sdbus::createObject(*connection, path);
    object->registerProperty("Address").onInterface(kAdapter).withGetter([this, name] {
      check_failure("Get Address");
      std::lock_guard lock(mutex);
      return adapters.at(name).address;
    });
    // Builds one getter and setter pair per bool member through a pointer to member, shared by
    // Powered and Pairable. The setter checks the "Set <Property>" failure first, then records an
    // entry such as "Set hci0 Powered true", and only then stores the value.
    auto flag = [this, name](const char* property, bool Adapter::*member) {
      return std::make_pair(
          [this, name, member] {
            std::lock_guard lock(mutex);
            return adapters.at(name).*member;
          },
          [this, name, member, property](const bool& value) {
            check_failure(std::string("Set ") + property);
            record("Set " + name + " " + property + (value ? " true" : " false"));
            std::lock_guard lock(mutex);
            adapters.at(name).*member = value;
          });
    };
    auto powered = flag("Powered", &Adapter::powered);
    object->registerProperty("Powered")
        .onInterface(kAdapter)
        .withGetter(powered.first)
        .withSetter(powered.second);
    auto pairable_flag = flag("Pairable", &Adapter::pairable);
    object->registerProperty("Pairable")
        .onInterface(kAdapter)
        .withGetter(pairable_flag.first)
        .withSetter(pairable_flag.second);
    // The call is recorded before the lookup. Removing an unknown device, or one belonging to
    // another adapter, still shows in calls but answers DoesNotExist.
    object->registerMethod("RemoveDevice")
        .onInterface(kAdapter)
        .implementedAs([this, name](const sdbus::ObjectPath& device) {
          check_failure("RemoveDevice");
          record("RemoveDevice " + name + " " + std::string(device));
          bool known = false;
          {
            std::lock_guard lock(mutex);
            known = devices.count(device) != 0 && devices.at(device).adapter == name;
          }
          if (!known) throw sdbus::Error("org.bluez.Error.DoesNotExist", "Does Not Exist");
          drop_device(device);
        });
    object->registerMethod("RegisterApplication")
        .onInterface(kGattManager)
        .implementedAs([this, name](sdbus::Result<>&& result, const sdbus::ObjectPath& app,
                                    const Properties&) {
          register_application(std::move(result), name, app);
        });
    // check_failure and record take mutex themselves, so they run before the lock_guard, because
    // std::mutex is not recursive. The application's path is compared but not its adapter.
    object->registerMethod("UnregisterApplication")
        .onInterface(kGattManager)
        .implementedAs([this, name](const sdbus::ObjectPath& app) {
          check_failure("UnregisterApplication");
          record("UnregisterApplication " + name + " " + std::string(app));
          std::lock_guard lock(mutex);
          if (!application || application->path != app)
            throw sdbus::Error("org.bluez.Error.DoesNotExist", "Does Not Exist");
          application.reset();
        });
    object->registerMethod("RegisterAdvertisement")
        .onInterface(kAdvertisingManager)
        .implementedAs([this, name](sdbus::Result<>&& result, const sdbus::ObjectPath& adv,
                                    const Properties&) {
          register_advertisement(std::move(result), name, adv);
        });
    // Matches the whole "adapter path" key, so the unregistration has to name both the path and
    // the adapter it was registered on.
    object->registerMethod("UnregisterAdvertisement")
        .onInterface(kAdvertisingManager)
        .implementedAs([this, name](const sdbus::ObjectPath& adv) {
          check_failure("UnregisterAdvertisement");
          record("UnregisterAdvertisement " + name + " " + std::string(adv));
          std::lock_guard lock(mutex);
          if (!advertisement || advertisement_key != name + " " + std::string(adv))
            throw sdbus::Error("org.bluez.Error.DoesNotExist", "Does Not Exist");
          advertisement.reset();
        });
    object->finishRegistration();
    std::lock_guard lock(mutex);
    adapters.at(name).object = std::move(object);
  }

  // Exports a device at `path`; devices[path] must already exist. AddressType is always "random",
  // and Adapter is built from the stored adapter name.
  void make_device_object(const std::string& path) {
    auto object = sdbus::createObject(*connection, path);
    auto text = [this, path](std::string Device::*member) {
      return [this, path, member] {
        std::lock_guard lock(mutex);
        return devices.at(path).*member;
      };
    };
    auto flag = [this, path](bool Device::*member) {
      return [this, path, member] {
        std::lock_guard lock(mutex);
        return devices.at(path).*member;
      };
    };
    object->registerProperty("Address").onInterface(kDevice).withGetter(text(&Device::address));
    object->registerProperty("AddressType").onInterface(kDevice).withGetter([] {
      return std::string("random");
    });
    // Each read of Paired increments paired_reads under the lock.
    object->registerProperty("Paired").onInterface(kDevice).withGetter([this, path] {
      std::lock_guard lock(mutex);
      auto& device = devices.at(path);
      ++device.paired_reads;
      return device.paired;
    });
    object->registerProperty("Bonded").onInterface(kDevice).withGetter(flag(&Device::bonded));
    object->registerProperty("Connected")
        .onInterface(kDevice)
        .withGetter(flag(&Device::connected));
    object->registerProperty("Adapter").onInterface(kDevice).withGetter([this, path] {
      std::lock_guard lock(mutex);
      return sdbus::ObjectPath("/org/bluez/" + devices.at(path).adapter);
    });
    object->finishRegistration();
    std::lock_guard lock(mutex);
    devices.at(path).object = std::move(object);
  }

  // The object is moved out and the entry erased under the lock; InterfacesRemoved is then emitted
  // and the object destroyed outside the lock. An unknown path does nothing.
  void drop_device(const std::string& path) {
    std::unique_ptr<sdbus::IObject> object;
    {
      std::lock_guard lock(mutex);
      auto it = devices.find(path);
      if (it == devices.end()) return;
      object = std::move(it->second.object);
      devices.erase(it);
    }
    object->emitInterfacesRemovedSignal({kDevice});
    object.reset();
  }

  // The sender of the call the adapter object is serving now.
  std::string current_sender(const std::string& adapter) {
    // Valid only inside a handler running on that adapter's object; outside one, no message is
    // being processed and the result is the empty string.
    sdbus::IObject* object = nullptr;
    {
      std::lock_guard lock(mutex);
      object = adapters.at(adapter).object.get();
    }
    const auto* call = object->getCurrentlyProcessedMessage();
    return call != nullptr ? call->getSender() : std::string();
  }

  // Takes on a registration call that `adapter` is serving now: answers it at
  // once with the injected failure of `what` and returns null, or keeps it for
  // the reply sent once the caller's objects are read. `owner` gets the caller.
  std::shared_ptr<sdbus::Result<>> accept_registration(sdbus::Result<>&& result,
                                                       const std::string& adapter,
                                                       const std::string& what,
                                                       std::string& owner) {
    owner = current_sender(adapter);
    try {
      check_failure(what);
    } catch (const sdbus::Error& e) {
      result.returnError(e);
      return nullptr;
    }
    // The move-only Result goes into a shared_ptr so that the reply callback, which is stored as a
    // copyable std::function, can hold it until the caller's objects have been read.
    return std::make_shared<sdbus::Result<>>(std::move(result));
  }

  void register_application(sdbus::Result<>&& result, const std::string& adapter,
                            const sdbus::ObjectPath& app) {
    std::string owner;
    auto shared = accept_registration(std::move(result), adapter, "RegisterApplication", owner);
    if (!shared) return;
    // Reads the caller's objects asynchronously, so the loop keeps serving while the client
    // answers GetManagedObjects. The registration is answered only from this callback, with a
    // failed read turned into org.bluez.Error.Failed.
    proxy(owner, app)
        .callMethodAsync("GetManagedObjects")
        .onInterface(kObjectManager)
        .uponReplyInvoke([this, shared, adapter, app, owner](const sdbus::Error* error,
                                                             const ManagedObjects& objects) {
          if (error != nullptr) {
            shared->returnError(sdbus::Error(kFailed, error->getMessage()));
            return;
          }
          Application found{adapter, app, {}, {}};
          // Any object with GattService1 becomes a Service and any with GattCharacteristic1 a
          // Characteristic; a property missing from the reply keeps its default.
          for (const auto& [path, interfaces] : objects) {
            if (auto s = interfaces.find(kGattService); s != interfaces.end()) {
              Service service{path, {}, false};
              if (auto it = s->second.find("UUID"); it != s->second.end())
                service.uuid = it->second.get<std::string>();
              if (auto it = s->second.find("Primary"); it != s->second.end())
                service.primary = it->second.get<bool>();
              found.services.push_back(service);
            }
            if (auto c = interfaces.find(kGattCharacteristic); c != interfaces.end()) {
              Characteristic ch{path, {}, {}, {}};
              if (auto it = c->second.find("UUID"); it != c->second.end())
                ch.uuid = it->second.get<std::string>();
              if (auto it = c->second.find("Service"); it != c->second.end())
                ch.service = it->second.get<sdbus::ObjectPath>();
              if (auto it = c->second.find("Flags"); it != c->second.end())
                ch.flags = it->second.get<std::vector<std::string>>();
              found.characteristics.push_back(ch);
            }
          }
          // An application without a single service is refused as InvalidArguments, and nothing is
          // recorded.
          if (found.services.empty()) {
            shared->returnError(sdbus::Error("org.bluez.Error.InvalidArguments",
                                             "No object received"));
            return;
          }
          // Recorded before the AlreadyExists check, so a second registration made while one is
          // held shows in calls even though it is refused.
          record("RegisterApplication " + adapter + " " + std::string(app));
          {
            std::lock_guard lock(mutex);
            if (application) {
              shared->returnError(sdbus::Error("org.bluez.Error.AlreadyExists", "Already Exists"));
              return;
            }
            application = found;
            application_owner = owner;
          }
          shared->returnResults();
        });
  }

  // Reads the advertisement with GetAll on LEAdvertisement1, keeps each value as text, and
  // requires only "Type". A new registration replaces any earlier advertisement instead of being
  // refused.
  void register_advertisement(sdbus::Result<>&& result, const std::string& adapter,
                              const sdbus::ObjectPath& adv) {
    std::string owner;
    auto shared = accept_registration(std::move(result), adapter, "RegisterAdvertisement", owner);
    if (!shared) return;
    proxy(owner, adv)
        .callMethodAsync("GetAll")
        .onInterface(kProperties)
        .withArguments(std::string(kAdvertisement))
        .uponReplyInvoke([this, shared, adapter, adv](const sdbus::Error* error,
                                                      const Properties& properties) {
          if (error != nullptr) {
            shared->returnError(sdbus::Error(kFailed, error->getMessage()));
            return;
          }
          std::map<std::string, std::string> seen;
          for (const auto& [key, value] : properties) seen[key] = variant_text(value);
          if (seen.count("Type") == 0) {
            shared->returnError(
                sdbus::Error("org.bluez.Error.InvalidArguments", "Invalid Arguments"));
            return;
          }
          record("RegisterAdvertisement " + adapter + " " + std::string(adv));
          {
            std::lock_guard lock(mutex);
            advertisement = seen;
            advertisement_key = adapter + " " + std::string(adv);
          }
          shared->returnResults();
        });
  }

  // Paired and Bonded turn true, announced with one PropertiesChanged.
  void finish_pairing(const std::string& path) {
    {
      // Both flags change under one lock and go out in one PropertiesChanged, so a client never
      // sees Paired without Bonded. A device already dropped is skipped.
      std::lock_guard lock(mutex);
      auto it = devices.find(path);
      if (it == devices.end()) return;
      it->second.paired = true;
      it->second.bonded = true;
    }
    emit_device_changed(path, {"Paired", "Bonded"});
  }

  void emit_device_changed(const std::string& path, const std::vector<std::string>& names) {
    // The raw pointer is used after the lock is released; this works because devices are dropped
    // only on the loop thread, the same thread that runs this.
    sdbus::IObject* object = nullptr;
    {
      std::lock_guard lock(mutex);
      auto it = devices.find(path);
      if (it == devices.end()) return;
      object = it->second.object.get();
    }
    object->emitPropertiesChangedSignal(kDevice, names);
  }

  // Calls `method` on the registered application's characteristic `uuid`
  // from the loop thread; `done` gets the error name (empty on success) and
  // the reply.
  void call_characteristic(const std::string& uuid, const std::string& method,
                           std::function<void(sdbus::MethodCall&)> arguments,
                           std::function<void(std::string, sdbus::MethodReply*)> done) {
    // Looks up the characteristic path under the lock, where the last characteristic with that
    // uuid wins, and calls the application's owner directly. With no application or no match it
    // answers DoesNotExist without any bus call. `arguments` runs synchronously, before the call
    // goes out.
    std::string owner;
    std::string path;
    {
      std::lock_guard lock(mutex);
      if (application) {
        owner = application_owner;
        for (const auto& c : application->characteristics)
          if (c.uuid == uuid) path = c.path;
      }
    }
    if (path.empty()) {
      done("org.bluez.Error.DoesNotExist", nullptr);
      return;
    }
    auto& p = proxy(owner, path);
    auto message = p.createMethodCall(kGattCharacteristic, method);
    arguments(message);
    // sdbus takes the timeout in microseconds, so the 25 s limit is passed as 25000000.
    p.callMethod(
        message,
        [done](sdbus::MethodReply& reply, const sdbus::Error* error) {
          if (error != nullptr) {
            done(error->getName(), nullptr);
          } else {
            done("", &reply);
          }
        },
        std::chrono::duration_cast<std::chrono::microseconds>(kCallTimeout).count());
  }
};

// The eventfd, connection, name and manager object are all set up before the loop thread starts,
// so these steps run on the constructing thread with no loop to race.
FakeBluez::FakeBluez(const std::string& bus_address) : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The bus's socket file shows up a moment before the bus listens on it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The connect is retried every 20 ms for up to 20 s; after the deadline the last sdbus::Error is
  // rethrown.
  for (;;) {
    try {
      s.connection = sdbus::createSessionBusConnectionWithAddress(bus_address);
      break;
    } catch (const sdbus::Error&) {
      if (std::chrono::steady_clock::now() > deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  s.connection->requestName(kService);
  // The bus library serves GetManagedObjects and the added/removed signals
  // for every object below "/".
  s.root = sdbus::createObject(*s.connection, "/");
  s.root->addObjectManager();

  s.manager = sdbus::createObject(*s.connection, "/org/bluez");
  // The handlers hold `s` by reference; state_ stays alive until the destructor has joined the
  // thread that runs them.
  s.manager->registerMethod("RegisterAgent")
      .onInterface(kAgentManager)
      .implementedAs([&s](const sdbus::ObjectPath& agent, const std::string& capability) {
        s.check_failure("RegisterAgent");
        s.record("RegisterAgent " + std::string(agent) + " " + capability);
        // Keeps the caller's unique name so pair() can call back the right connection. Registering
        // the same path twice adds a second entry.
        const auto* call = s.manager->getCurrentlyProcessedMessage();
        std::lock_guard lock(s.mutex);
        s.agents.push_back({call != nullptr ? call->getSender() : std::string(), agent});
      });
  s.manager->registerMethod("RequestDefaultAgent")
      .onInterface(kAgentManager)
      .implementedAs([&s](const sdbus::ObjectPath& agent) {
        s.check_failure("RequestDefaultAgent");
        s.record("RequestDefaultAgent " + std::string(agent));
        std::lock_guard lock(s.mutex);
        // Takes the first registration with that path, whoever made it; a path never registered
        // answers DoesNotExist.
        for (const auto& a : s.agents)
          if (a.path == agent) {
            s.agent = a;
            return;
          }
        throw sdbus::Error("org.bluez.Error.DoesNotExist", "Does Not Exist");
      });
  s.manager->registerMethod("UnregisterAgent")
      .onInterface(kAgentManager)
      .implementedAs([&s](const sdbus::ObjectPath& agent) {
        s.check_failure("UnregisterAgent");
        s.record("UnregisterAgent " + std::string(agent));
        std::lock_guard lock(s.mutex);
        // Removes the first registration with that path and clears the default agent if it was
        // that path.
        auto it = std::find_if(s.agents.begin(), s.agents.end(),
                               [&](const auto& a) { return a.path == agent; });
        if (it == s.agents.end())
          throw sdbus::Error("org.bluez.Error.DoesNotExist", "Does Not Exist");
        s.agents.erase(it);
        if (s.agent && s.agent->path == agent) s.agent.reset();
      });
  s.manager->finishRegistration();
  s.thread = std::thread([&s] { s.run(); });
}

// Every sdbus object and proxy is destroyed on the loop thread first. Then stopping is set and an
// empty closure is posted, so a sleeping poll wakes and sees the flag. The connection and eventfd
// are released only after the join.
FakeBluez::~FakeBluez() {
  auto& s = *state_;
  s.on_loop<void>([&s] {
    s.proxies.clear();
    for (auto& [_, d] : s.devices) d.object.reset();
    for (auto& [_, a] : s.adapters) a.object.reset();
    s.manager.reset();
    s.root.reset();
  });
  s.stopping = true;
  s.post([] {});
  s.thread.join();
  s.connection.reset();
  ::close(s.wake_fd);
}

// On the loop: stores the address, exports the object and announces it with one InterfacesAdded
// for Adapter1, GattManager1 and LEAdvertisingManager1.
void FakeBluez::add_adapter(const std::string& name, const std::string& address) {
  auto& s = *state_;
  s.on_loop<void>([&s, name, address] {
    {
      std::lock_guard lock(s.mutex);
      s.adapters[name].address = address;
    }
    s.make_adapter_object(name);
    sdbus::IObject* object = nullptr;
    {
      std::lock_guard lock(s.mutex);
      object = s.adapters.at(name).object.get();
    }
    object->emitInterfacesAddedSignal({kAdapter, kGattManager, kAdvertisingManager});
  });
}

// Applies from the next matching call on; failing the same key again replaces its message.
void FakeBluez::fail(const std::string& what, const std::string& message) {
  std::lock_guard lock(state_->mutex);
  state_->failures[what] = message;
}

void FakeBluez::clear_failure(const std::string& what) {
  std::lock_guard lock(state_->mutex);
  state_->failures.erase(what);
}

std::vector<std::string> FakeBluez::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

// False for an adapter that was never added, as pairable() below is.
bool FakeBluez::powered(const std::string& adapter) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->adapters.find(adapter);
  return it != state_->adapters.end() && it->second.powered;
}

bool FakeBluez::pairable(const std::string& adapter) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->adapters.find(adapter);
  return it != state_->adapters.end() && it->second.pairable;
}

std::optional<FakeBluez::Application> FakeBluez::application() const {
  std::lock_guard lock(state_->mutex);
  return state_->application;
}

std::optional<std::map<std::string, std::string>> FakeBluez::advertisement() const {
  std::lock_guard lock(state_->mutex);
  return state_->advertisement;
}

std::string FakeBluez::default_agent() const {
  std::lock_guard lock(state_->mutex);
  return state_->agent ? state_->agent->path : std::string();
}

// Paired and Bonded both start as `paired`. The returned path is computed by device_path on the
// caller's thread.
std::string FakeBluez::add_device(const std::string& adapter, const std::string& address,
                                  bool paired) {
  auto& s = *state_;
  const std::string path = device_path(adapter, address);
  s.on_loop<void>([&s, adapter, address, paired, path] {
    {
      std::lock_guard lock(s.mutex);
      auto& d = s.devices[path];
      d.adapter = adapter;
      d.address = address;
      d.paired = paired;
      d.bonded = paired;
    }
    s.make_device_object(path);
    sdbus::IObject* object = nullptr;
    {
      std::lock_guard lock(s.mutex);
      object = s.devices.at(path).object.get();
    }
    object->emitInterfacesAddedSignal({kDevice});
  });
  return path;
}

// An unknown path is a no-op, since drop_device returns early.
void FakeBluez::remove_device(const std::string& path) {
  auto& s = *state_;
  s.on_loop<void>([&s, path] { s.drop_device(path); });
}

// For an unknown path, devices.at throws std::out_of_range on the loop, and on_loop rethrows it
// here; set_address behaves the same way.
void FakeBluez::set_connected(const std::string& path, bool connected) {
  auto& s = *state_;
  s.on_loop<void>([&s, path, connected] {
    {
      std::lock_guard lock(s.mutex);
      s.devices.at(path).connected = connected;
    }
    s.emit_device_changed(path, {"Connected"});
  });
}

void FakeBluez::set_address(const std::string& path, const std::string& address) {
  auto& s = *state_;
  s.on_loop<void>([&s, path, address] {
    {
      std::lock_guard lock(s.mutex);
      s.devices.at(path).address = address;
    }
    s.emit_device_changed(path, {"Address"});
  });
}

void FakeBluez::complete_pairing(const std::string& path) {
  auto& s = *state_;
  s.on_loop<void>([&s, path] { s.finish_pairing(path); });
}

// Zero for a device that does not exist or was dropped.
int FakeBluez::paired_reads(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->devices.find(path);
  return it == state_->devices.end() ? 0 : it->second.paired_reads;
}

bool FakeBluez::has_device(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  return state_->devices.count(path) != 0;
}

bool FakeBluez::paired(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->devices.find(path);
  return it != state_->devices.end() && it->second.paired;
}

// Uses post with its own promise instead of on_loop, because the agent's answer to
// RequestConfirmation arrives in a callback after the posted closure has returned. Returns "" on
// success, the error name otherwise, or "timeout" when nothing answers within 30 s.
std::string FakeBluez::pair(const std::string& path, PairingKind kind, std::uint32_t passkey,
                            bool complete_pairing) {
  auto& s = *state_;
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  s.post([&s, path, kind, passkey, promise, complete_pairing] {
    std::optional<State::Registration> agent;
    {
      std::lock_guard lock(s.mutex);
      agent = s.agent;
      // The device is checked before the agent: an unknown device gives DoesNotExist, and a
      // missing default agent gives AuthenticationFailed.
      if (s.devices.count(path) == 0) {
        promise->set_value("org.bluez.Error.DoesNotExist");
        return;
      }
    }
    if (!agent) {
      promise->set_value("org.bluez.Error.AuthenticationFailed");
      return;
    }
    auto complete = [&s, path, complete_pairing] {
      if (complete_pairing) s.finish_pairing(path);
    };
    auto& p = s.proxy(agent->owner, agent->path);
    // DisplayPasskey expects no reply: the passkey goes out with an entered count of 0, and the
    // pairing counts as done at once.
    if (kind == PairingKind::DisplayPasskey) {
      auto message = p.createMethodCall(kAgent, "DisplayPasskey");
      message << sdbus::ObjectPath(path) << passkey << std::uint16_t{0};
      message.dontExpectReply();
      p.callMethod(message);
      complete();
      promise->set_value("");
      return;
    }
    // RequestConfirmation waits for the agent's reply. An error such as a rejection is passed back
    // by name, and the device stays unpaired.
    auto message = p.createMethodCall(kAgent, "RequestConfirmation");
    message << sdbus::ObjectPath(path) << passkey;
    p.callMethod(
        message,
        [complete, promise](sdbus::MethodReply&, const sdbus::Error* error) {
          if (error != nullptr) {
            promise->set_value(error->getName());
            return;
          }
          complete();
          promise->set_value("");
        },
        std::chrono::duration_cast<std::chrono::microseconds>(kCallTimeout).count());
  });
  if (future.wait_for(kCallTimeout + std::chrono::seconds(5)) != std::future_status::ready)
    return "timeout";
  return future.get();
}

namespace {

// The checks are prefix matches, so "encrypt-authenticated-read" and "secure-write" both count,
// while "encrypt-read" does not.
bool needs_authentication(const std::vector<std::string>& flags) {
  for (const auto& f : flags)
    if (f.rfind("encrypt-authenticated", 0) == 0 || f.rfind("secure", 0) == 0) return true;
  return false;
}

}  // namespace

// The last characteristic with this uuid decides; with no application registered the answer is
// false.
bool FakeBluez::State::protects(const std::string& uuid) {
  std::lock_guard lock(mutex);
  bool protect = false;
  if (application)
    for (const auto& c : application->characteristics)
      if (c.uuid == uuid) protect = needs_authentication(c.flags);
  return protect;
}

// A protected characteristic on an unpaired device first runs Confirmation pairing with passkey
// 123456, and any outcome other than success becomes NotAuthorized. ReadValue then goes to the
// application; the result holds the error name (empty on success) and the bytes.
FakeBluez::ReadResult FakeBluez::read(const std::string& path, const std::string& uuid,
                                      std::uint16_t mtu, std::uint16_t offset) {
  auto& s = *state_;
  if (s.protects(uuid) && !paired(path)) {
    auto outcome = pair(path, PairingKind::Confirmation, 123456);
    if (!outcome.empty()) return {"org.bluez.Error.NotAuthorized", {}};
  }
  auto promise = std::make_shared<std::promise<ReadResult>>();
  auto future = promise->get_future();
  s.post([&s, path, uuid, mtu, offset, promise] {
    s.call_characteristic(
        uuid, "ReadValue",
        [&](sdbus::MethodCall& m) {
          // The by-reference capture only reaches the posted closure's own copies, and
          // call_characteristic runs this callback before it returns. "offset" is sent only when
          // it is nonzero.
          Properties options{{"device", sdbus::Variant(sdbus::ObjectPath(path))},
                             {"link", sdbus::Variant(std::string("LE"))},
                             {"mtu", sdbus::Variant(mtu)}};
          if (offset != 0) options["offset"] = sdbus::Variant(offset);
          m << options;
        },
        [promise](std::string error, sdbus::MethodReply* reply) {
          ReadResult result{std::move(error), {}};
          if (reply != nullptr) *reply >> result.value;
          promise->set_value(std::move(result));
        });
  });
  if (future.wait_for(kCallTimeout + std::chrono::seconds(5)) != std::future_status::ready)
    return {"timeout", {}};
  return future.get();
}

// Uses the same pairing gate as read(), then sends WriteValue with the value and options "device",
// "link", "mtu" and "type" = "request". Returns the error name, "" on success, or "timeout".
std::string FakeBluez::write(const std::string& path, const std::string& uuid,
                             const std::vector<std::uint8_t>& value, std::uint16_t mtu) {
  auto& s = *state_;
  if (s.protects(uuid) && !paired(path)) {
    auto outcome = pair(path, PairingKind::Confirmation, 123456);
    if (!outcome.empty()) return "org.bluez.Error.NotAuthorized";
  }
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  s.post([&s, path, uuid, value, mtu, promise] {
    s.call_characteristic(
        uuid, "WriteValue",
        [&](sdbus::MethodCall& m) {
          Properties options{{"device", sdbus::Variant(sdbus::ObjectPath(path))},
                             {"link", sdbus::Variant(std::string("LE"))},
                             {"mtu", sdbus::Variant(mtu)},
                             {"type", sdbus::Variant(std::string("request"))}};
          m << value << options;
        },
        [promise](std::string error, sdbus::MethodReply*) { promise->set_value(std::move(error)); });
  });
  if (future.wait_for(kCallTimeout + std::chrono::seconds(5)) != std::future_status::ready)
    return "timeout";
  return future.get();
}

}  // namespace kelvarin_testsupport
