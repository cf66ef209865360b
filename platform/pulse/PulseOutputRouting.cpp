#include "platform/pulse/PulseOutputRouting.hpp"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>

namespace kestrune {
namespace {

// Names handed to the module loader go into its argument text unquoted, so only
// plain characters are accepted.
bool isPlainName(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
    if (!plain) return false;
  }
  return true;
}

struct SnapshotReply {
  PulseConnection* connection = nullptr;
  int pending = 3;
  bool failed = false;
  std::string defaultSink;
  std::map<std::uint32_t, std::string> sinks;
  struct Stream {
    std::uint32_t index;
    std::uint32_t sink;
    bool own;
  };
  std::vector<Stream> streams;

  void finishOne(bool ok) {
    {
      std::lock_guard guard(connection->mutex());
      failed = failed || !ok;
      --pending;
    }
    connection->notify();
  }
};

struct SinkReply {
  PulseConnection* connection = nullptr;
  bool done = false;
  bool found = false;
  std::uint32_t ownerModule = PA_INVALID_INDEX;
  bool isNullSink = false;
};

struct CountReply {
  PulseConnection* connection = nullptr;
  std::size_t pending = 0;
  std::size_t succeeded = 0;
};

void onSinkLookup(pa_context*, const pa_sink_info* info, int last, void* userdata) {
  auto* reply = static_cast<SinkReply*>(userdata);
  if (!last && info) {
    reply->found = true;
    reply->ownerModule = info->owner_module;
    reply->isNullSink = info->driver && std::strstr(info->driver, "null-sink") != nullptr;
    return;
  }
  {
    std::lock_guard guard(reply->connection->mutex());
    reply->done = true;
  }
  reply->connection->notify();
}

void onSuccess(pa_context*, int success, void* userdata) {
  auto* reply = static_cast<CountReply*>(userdata);
  {
    std::lock_guard guard(reply->connection->mutex());
    if (success) ++reply->succeeded;
    --reply->pending;
  }
  reply->connection->notify();
}

void onModuleLoaded(pa_context*, std::uint32_t index, void* userdata) {
  onSuccess(nullptr, index != PA_INVALID_INDEX, userdata);
}

// The sink of that name as the server reports it; none when it did not answer
// in time (the lookup is then cancelled, so the reply is no longer written).
std::optional<SinkReply> lookUpSink(PulseConnection& connection, const std::string& name,
                                    PulseConnection::Clock::time_point until) {
  SinkReply existing;
  existing.connection = &connection;
  pa_operation* lookup = nullptr;
  {
    PulseConnection::Lock lock(connection);
    lookup = pa_context_get_sink_info_by_name(connection.context(), name.c_str(), &onSinkLookup, &existing);
  }
  if (!connection.await(
          {lookup}, [&] { return existing.done; }, until))
    return std::nullopt;
  return existing;
}

}  // namespace

PulseOutputRouting::PulseOutputRouting(core::MainQueue::Duration timeout)
    : timeout_(timeout), connection_("KestruneHost") {}

PulseOutputRouting::~PulseOutputRouting() {
  connection_.shutdown();
}

std::optional<AudioOutputRouting::Snapshot> PulseOutputRouting::snapshot() {
  const auto until = deadline();
  if (!connection_.ensureConnected(until)) return std::nullopt;
  SnapshotReply reply;
  reply.connection = &connection_;
  std::vector<pa_operation*> operations;
  {
    PulseConnection::Lock lock(connection_);
    pa_context* context = connection_.context();
    operations.push_back(pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* userdata) {
          auto* reply = static_cast<SnapshotReply*>(userdata);
          if (info && info->default_sink_name) reply->defaultSink = info->default_sink_name;
          reply->finishOne(info != nullptr);
        },
        &reply));
    operations.push_back(pa_context_get_sink_info_list(
        context,
        [](pa_context*, const pa_sink_info* info, int last, void* userdata) {
          auto* reply = static_cast<SnapshotReply*>(userdata);
          if (!last && info && info->name) reply->sinks[info->index] = info->name;
          if (last) reply->finishOne(last > 0);
        },
        &reply));
    operations.push_back(pa_context_get_sink_input_info_list(
        context,
        [](pa_context*, const pa_sink_input_info* info, int last, void* userdata) {
          auto* reply = static_cast<SnapshotReply*>(userdata);
          if (!last && info) {
            const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
            const bool own = pid && std::to_string(::getpid()) == pid;
            reply->streams.push_back({info->index, info->sink, own});
          }
          if (last) reply->finishOne(last > 0);
        },
        &reply));
  }
  const bool done = connection_.await(
      operations, [&] { return reply.pending == 0; }, until);
  if (!done || reply.failed) return std::nullopt;
  Snapshot snapshot;
  snapshot.defaultSink = reply.defaultSink;
  for (const auto& [index, name] : reply.sinks) snapshot.sinks.push_back(name);
  for (const auto& stream : reply.streams) {
    const auto sink = reply.sinks.find(stream.sink);
    snapshot.streams.push_back(
        {stream.index, sink == reply.sinks.end() ? std::string() : sink->second, stream.own});
  }
  return snapshot;
}

bool PulseOutputRouting::createPrivateSink(const std::string& name, const std::string& description) {
  if (!isPlainName(name) || !isPlainName(description)) return false;
  const auto until = deadline();
  if (!connection_.ensureConnected(until)) return false;
  const auto existing = lookUpSink(connection_, name, until);
  if (!existing) return false;
  if (existing->found) return true;

  CountReply loaded;
  loaded.connection = &connection_;
  loaded.pending = 1;
  const std::string arguments =
      "sink_name=" + name + " rate=48000 channels=2 sink_properties=device.description=" + description;
  pa_operation* load = nullptr;
  {
    PulseConnection::Lock lock(connection_);
    load = pa_context_load_module(connection_.context(), "module-null-sink", arguments.c_str(),
                                  &onModuleLoaded, &loaded);
  }
  return connection_.await(
             {load}, [&] { return loaded.pending == 0; }, until) &&
         loaded.succeeded == 1;
}

bool PulseOutputRouting::removePrivateSink(const std::string& name) {
  const auto until = deadline();
  if (!connection_.ensureConnected(until)) return false;
  const auto existing = lookUpSink(connection_, name, until);
  if (!existing) return false;
  if (!existing->found) return true;
  // Only a null sink that a module of its own made is ours to unload.
  if (!existing->isNullSink || existing->ownerModule == PA_INVALID_INDEX) return false;

  CountReply unloaded;
  unloaded.connection = &connection_;
  unloaded.pending = 1;
  pa_operation* unload = nullptr;
  {
    PulseConnection::Lock lock(connection_);
    unload = pa_context_unload_module(connection_.context(), existing->ownerModule, &onSuccess, &unloaded);
  }
  return connection_.await(
             {unload}, [&] { return unloaded.pending == 0; }, until) &&
         unloaded.succeeded == 1;
}

bool PulseOutputRouting::setDefaultSink(const std::string& name) {
  const auto until = deadline();
  if (!connection_.ensureConnected(until)) return false;
  CountReply reply;
  reply.connection = &connection_;
  reply.pending = 1;
  pa_operation* operation = nullptr;
  {
    PulseConnection::Lock lock(connection_);
    operation = pa_context_set_default_sink(connection_.context(), name.c_str(), &onSuccess, &reply);
  }
  return connection_.await(
             {operation}, [&] { return reply.pending == 0; }, until) &&
         reply.succeeded == 1;
}

std::size_t PulseOutputRouting::moveStreams(const std::vector<Move>& moves) {
  if (moves.empty()) return 0;
  const auto until = deadline();
  if (!connection_.ensureConnected(until)) return 0;
  CountReply reply;
  reply.connection = &connection_;
  std::vector<pa_operation*> operations;
  {
    PulseConnection::Lock lock(connection_);
    for (const auto& move : moves) {
      auto* operation = pa_context_move_sink_input_by_name(connection_.context(), move.stream,
                                                           move.sink.c_str(), &onSuccess, &reply);
      if (!operation) continue;
      operations.push_back(operation);
      std::lock_guard guard(connection_.mutex());
      ++reply.pending;
    }
  }
  connection_.await(
      operations, [&] { return reply.pending == 0; }, until);
  std::lock_guard guard(connection_.mutex());
  return reply.succeeded;
}

}  // namespace kestrune
