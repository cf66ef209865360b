#include "platform/pulse/PulseOutputRouting.hpp"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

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

// Three listings asked for at once; each says when it is complete.
struct ThreeListings {
  PulseConnection* connection = nullptr;
  int pending = 3;
  bool failed = false;

  void finishOne(bool ok) {
    {
      std::lock_guard guard(connection->mutex());
      failed = failed || !ok;
      --pending;
    }
    connection->notify();
  }
};

struct SnapshotReply : ThreeListings {
  std::string defaultSink;
  std::map<std::uint32_t, std::string> sinks;
  struct Stream {
    std::uint32_t index;
    std::uint32_t sink;
    bool own;
  };
  std::vector<Stream> streams;
};

struct SinkReply {
  PulseConnection* connection = nullptr;
  bool done = false;
  bool found = false;
  std::uint32_t ownerModule = PA_INVALID_INDEX;
  bool isNullSink = false;
};

// This process's recordings of a sink's sound, and the monitor of the sink
// they are to record from now on.
struct RecordingsReply : ThreeListings {
  std::string monitor;
  std::set<std::uint32_t> monitors;
  struct Recording {
    std::uint32_t index;
    std::uint32_t source;
  };
  std::vector<Recording> own;
};

bool isOwnProcess(const pa_proplist* properties) {
  const char* pid = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID);
  return pid && std::to_string(::getpid()) == pid;
}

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

// One server call that answers through onSuccess or onModuleLoaded into the
// reply it is handed; none when it could not be sent.
using Call = std::function<pa_operation*(pa_context*, CountReply*)>;

// Sends every group's calls at once, in order, and waits for their answers
// until `until`; says how many of each group succeeded (calls still open then
// are cancelled, so nothing writes later). The server carries out one
// connection's requests in the order they came, so a group sent before
// another is done before it, with no round trip between them.
std::vector<std::size_t> succeededEach(PulseConnection& connection,
                                       const std::vector<std::vector<Call>>& groups,
                                       PulseConnection::Clock::time_point until) {
  std::vector<CountReply> replies(groups.size());
  std::vector<pa_operation*> operations;
  {
    PulseConnection::Lock lock(connection);
    for (std::size_t group = 0; group < groups.size(); ++group) {
      replies[group].connection = &connection;
      for (const auto& call : groups[group]) {
        auto* operation = call(connection.context(), &replies[group]);
        if (!operation) continue;
        operations.push_back(operation);
        std::lock_guard guard(connection.mutex());
        ++replies[group].pending;
      }
    }
  }
  connection.await(
      operations,
      [&] {
        for (const auto& reply : replies)
          if (reply.pending != 0) return false;
        return true;
      },
      until);
  std::lock_guard guard(connection.mutex());
  std::vector<std::size_t> counts;
  for (const auto& reply : replies) counts.push_back(reply.succeeded);
  return counts;
}

std::size_t succeeded(PulseConnection& connection, const std::vector<Call>& calls,
                      PulseConnection::Clock::time_point until) {
  return succeededEach(connection, {calls}, until).front();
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

// The calls that move this process's recordings of a sink's sound onto the
// monitor of `sink`; none when the server could not list them in time.
std::vector<Call> ownRecordingMoves(PulseConnection& connection, const std::string& sink,
                                    PulseConnection::Clock::time_point until) {
  // A sink renders in steps as long as its monitor's recordings let it: our
  // recording is on a sink made here before anything plays on it, so that it
  // works in short steps from its first sound on, and hears all of it.
  auto reply = std::make_shared<RecordingsReply>();
  reply->connection = &connection;
  std::vector<pa_operation*> operations;
  {
    PulseConnection::Lock lock(connection);
    pa_context* context = connection.context();
    operations.push_back(pa_context_get_sink_info_by_name(
        context, sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int last, void* userdata) {
          auto* reply = static_cast<RecordingsReply*>(userdata);
          if (!last && info && info->monitor_source_name) reply->monitor = info->monitor_source_name;
          if (last) reply->finishOne(last > 0);
        },
        reply.get()));
    operations.push_back(pa_context_get_source_info_list(
        context,
        [](pa_context*, const pa_source_info* info, int last, void* userdata) {
          auto* reply = static_cast<RecordingsReply*>(userdata);
          if (!last && info && info->monitor_of_sink != PA_INVALID_INDEX) reply->monitors.insert(info->index);
          if (last) reply->finishOne(last > 0);
        },
        reply.get()));
    operations.push_back(pa_context_get_source_output_info_list(
        context,
        [](pa_context*, const pa_source_output_info* info, int last, void* userdata) {
          auto* reply = static_cast<RecordingsReply*>(userdata);
          if (!last && info && isOwnProcess(info->proplist))
            reply->own.push_back({info->index, info->source});
          if (last) reply->finishOne(last > 0);
        },
        reply.get()));
  }
  if (!connection.await(
          operations, [&] { return reply->pending == 0; }, until) ||
      reply->failed || reply->monitor.empty())
    return {};

  std::vector<Call> moves;
  for (const auto& recording : reply->own) {
    if (!reply->monitors.contains(recording.source)) continue;
    moves.push_back([reply, index = recording.index](pa_context* context, CountReply* counted) {
      return pa_context_move_source_output_by_name(context, index, reply->monitor.c_str(), &onSuccess,
                                                   counted);
    });
  }
  return moves;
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
            reply->streams.push_back({info->index, info->sink, isOwnProcess(info->proplist)});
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
  if (existing->found) {
    // Left from before: held like a new one, so that it too begins to play
    // only once the streams and our recording are on it.
    if (setSuspended(name, true, until)) heldSinks_.insert(name);
    return true;
  }

  const std::string arguments =
      "sink_name=" + name + " rate=48000 channels=2 sink_properties=device.description=" + description;
  const Call load = [&](pa_context* context, CountReply* reply) {
    return pa_context_load_module(context, "module-null-sink", arguments.c_str(), &onModuleLoaded, reply);
  };
  if (succeeded(connection_, {load}, until) != 1) return false;
  // A null sink renders its first two seconds ahead the moment it is made,
  // before anyone asks for less, and then sleeps until that time has passed:
  // a stream moved onto it meanwhile would not be heard for those seconds.
  // Held suspended, it renders nothing; resumed, it starts over from then, in
  // the steps the recordings on its monitor ask for.
  if (setSuspended(name, true, until)) heldSinks_.insert(name);
  return true;
}

bool PulseOutputRouting::removePrivateSink(const std::string& name) {
  const auto until = deadline();
  if (!connection_.ensureConnected(until)) return false;
  const auto existing = lookUpSink(connection_, name, until);
  if (!existing) return false;
  if (!existing->found) return true;
  // Only a null sink that a module of its own made is ours to unload.
  if (!existing->isNullSink || existing->ownerModule == PA_INVALID_INDEX) return false;

  const Call unload = [&](pa_context* context, CountReply* reply) {
    return pa_context_unload_module(context, existing->ownerModule, &onSuccess, reply);
  };
  if (succeeded(connection_, {unload}, until) != 1) return false;
  heldSinks_.erase(name);
  return true;
}

bool PulseOutputRouting::setDefaultSink(const std::string& name) {
  const auto until = deadline();
  if (!connection_.ensureConnected(until)) return false;
  // Our recording moves in the same breath as the default, just before it:
  // the server moves every stream that follows the default as it changes,
  // and a recording left on the old sink's monitor would hear that sink
  // fall silent until it came along.
  std::vector<Call> bring = ownRecordingMoves(connection_, name, until);
  const Call setDefault = [&](pa_context* context, CountReply* reply) {
    return pa_context_set_default_sink(context, name.c_str(), &onSuccess, reply);
  };
  // A move that fails leaves the recording to follow the default by itself.
  return succeededEach(connection_, {bring, {setDefault}}, until).back() == 1;
}

AudioOutputRouting::Switch PulseOutputRouting::switchDefault(const std::string& name,
                                                             const std::vector<Move>& moves) {
  Switch done;
  const auto until = deadline();
  if (!connection_.ensureConnected(until)) return done;
  // Sent together, so that the server carries them out one right after the
  // other: nothing that plays or records is left between the two sinks while
  // this process waits for an answer. Our recording first, then the default,
  // which takes the streams that follow it along, then the streams given, and
  // last, a sink held silent since it was made starts to play, with all of
  // them on it.
  std::vector<Call> bring = ownRecordingMoves(connection_, name, until);
  const Call setDefault = [&](pa_context* context, CountReply* reply) {
    return pa_context_set_default_sink(context, name.c_str(), &onSuccess, reply);
  };
  std::vector<Call> streams;
  for (const auto& move : moves) {
    streams.push_back([&move](pa_context* context, CountReply* reply) {
      return pa_context_move_sink_input_by_name(context, move.stream, move.sink.c_str(), &onSuccess, reply);
    });
  }
  std::vector<Call> resume;
  for (const auto& sink : std::exchange(heldSinks_, {})) {
    resume.push_back([sink](pa_context* context, CountReply* reply) {
      return pa_context_suspend_sink_by_name(context, sink.c_str(), 0, &onSuccess, reply);
    });
  }
  const auto counts = succeededEach(connection_, {bring, {setDefault}, streams, resume}, until);
  done.defaultSet = counts[1] == 1;
  done.moved = counts[2];
  return done;
}

bool PulseOutputRouting::setSuspended(const std::string& sink, bool suspended,
                                      PulseConnection::Clock::time_point until) {
  const Call call = [&](pa_context* context, CountReply* reply) {
    return pa_context_suspend_sink_by_name(context, sink.c_str(), suspended ? 1 : 0, &onSuccess, reply);
  };
  return succeeded(connection_, {call}, until) == 1;
}

std::size_t PulseOutputRouting::moveStreams(const std::vector<Move>& moves) {
  if (moves.empty() && heldSinks_.empty()) return 0;
  const auto until = deadline();
  if (!connection_.ensureConnected(until)) return 0;
  std::vector<Call> calls;
  for (const auto& move : moves) {
    calls.push_back([&move](pa_context* context, CountReply* reply) {
      return pa_context_move_sink_input_by_name(context, move.stream, move.sink.c_str(), &onSuccess, reply);
    });
  }
  const auto moved = succeeded(connection_, calls, until);
  // The streams are there, and so is our recording of its monitor (it came
  // with the default): the sink may play, from the first sample on.
  for (const auto& sink : std::exchange(heldSinks_, {})) setSuspended(sink, false, until);
  return moved;
}

}  // namespace kestrune
