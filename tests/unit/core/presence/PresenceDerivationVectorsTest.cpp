// The presence derivations checked against an independent implementation:
// Python's hmac and hashlib with the cryptography package's HKDF and
// ChaCha20-Poly1305 compute the same values from the same inputs in this
// test, and open the payload we seal; we open the one it seals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/LowercaseHex.hpp"
#include "core/presence/PresenceEnvelope.hpp"
#include "core/presence/PresenceLabels.hpp"
#include "core/presence/PresenceRoom.hpp"
#include "tests/support/interop/ChildProcess.hpp"
#include "tests/support/interop/UnderCI.hpp"
#include "tests/unit/core/presence/PresenceTestData.hpp"

using namespace kestrune::core;
using namespace kestrune::test;

namespace {

// Takes the input path and the output path as arguments. The chain runs from master secret to host
// token, client secret and room, then to a token per device; the later hashes cover the hex text
// of the earlier value, not its raw bytes. Sealed values are a 12-byte nonce followed by the
// ciphertext, and the room and revision are authenticated with them, so a mismatch in either makes
// decryption fail. A failed assert or decryption ends the script with a non-zero status.
constexpr const char* script = R"PY(
import base64, hashlib, hmac, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

i = json.load(open(sys.argv[1]))
L = i["labels"]
assert [len(L[k]) for k in ("host", "room", "client", "wrap", "snapshot")] == [26, 26, 28, 26, 30]
assert len(set(L.values())) == 5
master = bytes.fromhex(i["master"])
host_message = (L["host"] + i["hostID"].lower()).encode()
assert len(host_message) == 62
host_token = hmac.new(master, host_message, hashlib.sha256).hexdigest()
client_secret = hashlib.sha256(host_token.encode()).digest()
room_input = (L["room"] + client_secret.hex()).encode()
assert len(room_input) == 90
room = hashlib.sha256(room_input).hexdigest()
devices = []
for d in i["devices"]:
    tag = d["id"].lower().replace("-", "")
    message = (L["client"] + room + "/" + tag).encode()
    assert len(message) == 125
    token = hmac.new(bytes.fromhex(d["secret"]), message, hashlib.sha256).hexdigest()
    devices.append({"tag": tag, "token": token, "hash": hashlib.sha256(token.encode()).hexdigest()})

def wrap_key(secret, tag):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=room.encode(),
                info=(L["wrap"] + tag).encode()).derive(secret)

# Open our payload as the first device.
payload = json.loads(bytes.fromhex(i["payload"]))
first = i["devices"][0]
tag = devices[0]["tag"]
rev = str(payload["revision"])
entry = [k for k in payload["wrappedKeys"] if k["deviceTag"] == tag][0]
sealed_key = base64.b64decode(entry["sealedKey"])
wrap_aad = (L["wrap"] + room + "/" + tag + "/" + rev).encode()
snap_key = ChaCha20Poly1305(wrap_key(bytes.fromhex(first["secret"]), tag)).decrypt(sealed_key[:12], sealed_key[12:], wrap_aad)
sealed = base64.b64decode(payload["sealedSnapshot"])
snap_aad = (L["snapshot"] + room + "/" + rev).encode()
opened = json.loads(ChaCha20Poly1305(snap_key).decrypt(sealed[:12], sealed[12:], snap_aad))

# Seal one of our own for the second device, revision 18446744073709551615.
rev2 = "18446744073709551615"
key2 = bytes(range(32))
second = i["devices"][1]
tag2 = devices[1]["tag"]
n1, n2 = bytes(12), bytes([7] * 12)
wk = n1 + ChaCha20Poly1305(wrap_key(bytes.fromhex(second["secret"]), tag2)).encrypt(
    n1, key2, (L["wrap"] + room + "/" + tag2 + "/" + rev2).encode())
ss = n2 + ChaCha20Poly1305(key2).encrypt(n2, json.dumps(i["snapshot"]).encode(), (L["snapshot"] + room + "/" + rev2).encode())
theirs = json.dumps({"version": 2, "revision": int(rev2), "wrappedKeys": [
    {"deviceTag": tag2, "sealedKey": base64.b64encode(wk).decode()}], "sealedSnapshot": base64.b64encode(ss).decode(),
    "extra": True})
json.dump({"hostToken": host_token, "clientSecret": client_secret.hex(), "room": room, "devices": devices,
           "wrapKey": wrap_key(bytes.fromhex(first["secret"]), tag).hex(), "opened": opened,
           "theirs": theirs}, open(sys.argv[2], "w"))
)PY";

// Used for both the package probe and the real run, so the two agree on the interpreter. The PATH
// lookup applies only when the fixed location is not executable.
std::string python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

}  // namespace

// The C++ side derives and seals first, the script repeats the work from the same inputs, and the
// results are compared in derivation order. A wrong early value also changes those built on it, so
// the first mismatch reported is the one to look at.
TEST(PresenceDerivationVectors, MatchAnIndependentImplementation) {
  // A missing interpreter and a missing package both give a non-zero status here, so one probe
  // covers both.
  if (std::system(
          (python() + " -c 'import cryptography.hazmat.primitives.ciphers.aead' >/dev/null 2>&1").c_str()) !=
      0) {
    // FAIL returns from the test, so under CI the skip below is not reached and the missing
    // package cannot pass unnoticed.
    if (underCI()) FAIL() << "python3-cryptography is missing";
    GTEST_SKIP() << "python3-cryptography is not installed";
  }
  // The process ID keeps test processes running at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("presence-vectors-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  const Bytes master = presenceSecret(3);
  // The order matters to the script: it opens our payload as the first device and seals its own
  // for the second.
  const std::vector<PresenceEnvelope::Recipient> devices = {{presenceDeviceID(1), presenceSecret(11)},
                                                            {presenceDeviceID(2), presenceSecret(12)}};
  const auto clientSecret = *PresenceRoom::clientPresenceSecret(master, presenceHostID());
  const auto room = *PresenceRoom::roomID(clientSecret);
  const auto snapshot = sampleSnapshot();
  const auto payload = *PresenceEnvelope::seal(snapshot, 42, presenceSecret(40), devices, room);

  // Byte values travel as hex, since JSON has no type for them. The labels come from the C++
  // constants; the script checks that their lengths are 26, 26, 28, 26 and 30 and that all five
  // differ, so changing a label's length means changing the script too.
  nlohmann::json input = {{"labels",
                           {{"host", std::string(presenceHostLabel)},
                            {"room", std::string(presenceRoomLabel)},
                            {"client", std::string(presenceClientLabel)},
                            {"wrap", std::string(presenceWrapLabel)},
                            {"snapshot", std::string(presenceSnapshotLabel)}}},
                          {"master", hexString(master)},
                          {"hostID", presenceHostID().uuidString()},
                          {"devices", nlohmann::json::array()},
                          {"payload", hexString(payload)},
                          {"snapshot", nlohmann::json::parse(snapshot.toJson().dump())}};
  for (const auto& device : devices) {
    input["devices"].push_back(
        {{"id", device.credentialID.uuidString()}, {"secret", hexString(device.secret)}});
  }
  // The temporary streams close at the end of their statements, so both files are fully written
  // before the child starts.
  std::ofstream(dir / "script.py") << script;
  std::ofstream(dir / "in.json") << input.dump();
  const auto status = ChildProcess::run(
      {python(), (dir / "script.py").string(), (dir / "in.json").string(), (dir / "out.json").string()},
      std::chrono::seconds(20));
  // The assertion returns on failure, so out.json is read only after a successful run, and
  // script.py and in.json stay in the directory after a failed one.
  ASSERT_EQ(status, 0);
  nlohmann::json output;
  std::ifstream(dir / "out.json") >> output;
  std::filesystem::remove_all(dir);

  EXPECT_EQ(output["hostToken"], *PresenceRoom::hostAccessToken(master, presenceHostID()));
  EXPECT_EQ(output["clientSecret"], hexString(clientSecret));
  EXPECT_EQ(output["room"], room);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // The room is shared, but the token is keyed with the device's own secret and covers its tag,
    // so the devices get different tokens. The hash compared below is taken over the token's hex
    // text.
    const auto token = *PresenceRoom::clientAccessToken(devices[i].secret, room, devices[i].credentialID);
    EXPECT_EQ(output["devices"][i]["tag"], PresenceRoom::deviceTag(devices[i].credentialID));
    EXPECT_EQ(output["devices"][i]["token"], token);
    EXPECT_EQ(output["devices"][i]["hash"], PresenceRoom::tokenHash(token));
  }
  const auto tag = PresenceRoom::deviceTag(devices[0].credentialID);
  // The script derives this with HKDF-SHA256: the device secret is the key material, the room the
  // salt, and the wrap label plus the tag the info, giving 32 bytes.
  const auto key = PresenceEnvelope::wrapKey(devices[0].secret, room, tag);
  EXPECT_EQ(output["wrapKey"], hexString(key));
  // Equality here shows that the script unwrapped the snapshot key and decrypted the payload
  // sealed above.
  EXPECT_EQ(PresenceSnapshot::fromJson(output["opened"]), snapshot);

  const std::string theirs = output["theirs"];
  // Opened as the second device because the script wrapped its key for that one alone. Its payload
  // also carries an unknown field, "extra", which must not make opening fail.
  const auto opened = PresenceEnvelope::open(Bytes(theirs.begin(), theirs.end()), devices[1].credentialID,
                                             devices[1].secret, room, snapshot.updatedAt + 10, 86'400);
  ASSERT_TRUE(opened) << opened.error().message();
  // The revision must survive JSON parsing exactly, because its decimal text is part of the
  // authenticated data. Passing through a double would round 18446744073709551615 up to
  // 18446744073709551616.
  EXPECT_EQ(opened->revision, UINT64_MAX);
  EXPECT_EQ(opened->snapshot, snapshot);
}
