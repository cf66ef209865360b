/*
 * Holds the peer-to-peer wire format and its key derivation to fixed bytes. The layout tests build
 * a datagram through the production code, then compare it with bytes written out by hand or
 * computed from the general Crypto functions, so a change that both ends would share still shows
 * up. The handshake tests derive keys once per end and require equal results. Refusal cases mostly
 * start from a good datagram and alter one thing. The tests share no state, but inside the cipher
 * tests the order of calls matters, because one cipher object is used for record after record.
 */
#include <gtest/gtest.h>

#include <bit>

#include "core/base/Crypto.hpp"
#include "core/p2p/P2PControlRecord.hpp"
#include "core/p2p/P2PDatagram.hpp"
#include "core/p2p/P2PKeySchedule.hpp"
#include "core/p2p/P2PLabels.hpp"
#include "core/p2p/P2PRecordCipher.hpp"
#include "core/p2p/P2PVideoFragment.hpp"
#include "core/p2p/X25519PrivateKey.hpp"

using namespace kestrune::core;

namespace {

// Copies the characters without a terminator, so a label enters a MAC or a key derivation as
// exactly its size() bytes.
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
// Joins the parts with no separators or length prefixes, so the order of the arguments is itself
// part of what the MAC and hash comparisons check.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto part : parts) appendRawBytes(out, part);
  return out;
}
Crypto::SymmetricKey key(std::uint8_t fill) {
  Crypto::SymmetricKey k;
  k.fill(fill);
  return k;
}

}  // namespace

TEST(P2PDatagram, PunchLayoutIsTypeRoleNonceAndLabelledMAC) {
  const P2PDatagram::PunchNonce nonce = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto punchKey = key(0x5A);
  const auto punch = P2PDatagram::makePunch(P2PDatagram::punch, SignalingRole::client, nonce, punchKey);
  // 1 type byte, 1 role byte, 8 nonce bytes and a 32-byte HMAC-SHA256 make 42.
  ASSERT_EQ(punch.size(), 42u);
  const Bytes head = {2, 1, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(Bytes(punch.begin(), punch.begin() + 10), head);
  // The label goes into the MAC ahead of the ten head bytes but is not sent, so both ends must
  // hold the same label.
  const auto mac = Crypto::hmacSHA256(punchKey, concat({text(p2pPunchLabel), head}));
  EXPECT_EQ(Bytes(punch.begin() + 10, punch.end()), Bytes(mac.begin(), mac.end()));

  // The host reads it; the client (its own role) and a wrong key do not.
  const auto read = P2PDatagram::verifyPunch(punch, SignalingRole::host, punchKey);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->nonce, nonce);
  EXPECT_EQ(read->sender, SignalingRole::client);
  // The key and MAC are right here. The refusal comes from the role byte naming the reader's own
  // role, so an end does not take its own punch for the peer's.
  EXPECT_FALSE(P2PDatagram::verifyPunch(punch, SignalingRole::client, punchKey));
  EXPECT_FALSE(P2PDatagram::verifyPunch(punch, SignalingRole::host, key(0x5B)));
  const auto ack = P2PDatagram::makePunch(P2PDatagram::punchAck, SignalingRole::host, nonce, punchKey);
  EXPECT_EQ(ack[0], 3);
  EXPECT_EQ(ack[1], 0);

  // Length and role byte.
  Bytes shorter(punch.begin(), punch.end() - 1), longer = punch;
  longer.push_back(0);
  EXPECT_FALSE(P2PDatagram::verifyPunch(shorter, SignalingRole::host, punchKey));
  EXPECT_FALSE(P2PDatagram::verifyPunch(longer, SignalingRole::host, punchKey));
  // Roles are 0 for the host and 1 for the client, so 2 names neither. The role byte is also under
  // the MAC, which no longer matches either.
  Bytes badRole = punch;
  badRole[1] = 2;
  EXPECT_FALSE(P2PDatagram::verifyPunch(badRole, SignalingRole::host, punchKey));
}

TEST(P2PDatagram, HellosAreBodyAndMACAndRefuseOtherLengths) {
  const Bytes secret(32, 0x11);
  P2PDatagram::Hello hello;
  // Credential bytes run from 0xC0 to 0xCF, so a shifted or reversed copy would show. The key and
  // nonce are single fills, checked below at their first and last offsets.
  for (std::size_t i = 0; i < 16; ++i) hello.credential[i] = static_cast<std::uint8_t>(0xC0 + i);
  hello.publicKey.fill(0x22);
  hello.nonce.fill(0x33);
  const auto client = P2PDatagram::makeClientHello(hello, secret);
  // 1 type byte, 16 of credential, 32 of public key, 16 of nonce and 32 of MAC make 97; the MAC
  // starts at offset 65.
  ASSERT_EQ(client.size(), 97u);
  EXPECT_EQ(client[0], 64);
  EXPECT_EQ(Bytes(client.begin() + 1, client.begin() + 17),
            Bytes(hello.credential.begin(), hello.credential.end()));
  EXPECT_EQ(client[17], 0x22);
  EXPECT_EQ(client[48], 0x22);
  EXPECT_EQ(client[49], 0x33);
  EXPECT_EQ(client[64], 0x33);
  const auto mac = Crypto::hmacSHA256(secret, concat({text(p2pHelloC2SLabel), ByteView(client).first(65)}));
  EXPECT_EQ(Bytes(client.begin() + 65, client.end()), Bytes(mac.begin(), mac.end()));
  EXPECT_TRUE(P2PDatagram::verifyClientHello(client, secret));
  EXPECT_FALSE(P2PDatagram::verifyClientHello(client, Bytes(32, 0x12)));
  EXPECT_FALSE(P2PDatagram::verifyClientHello(ByteView(client).first(96), secret));
  Bytes longer = client;
  longer.push_back(0);
  EXPECT_FALSE(P2PDatagram::verifyClientHello(longer, secret));

  Crypto::Digest transcript;
  transcript.fill(0x44);
  const auto finish = key(0x55);
  const auto server = P2PDatagram::makeServerHello(hello, finish, transcript);
  ASSERT_EQ(server.size(), 97u);
  EXPECT_EQ(server[0], 65);
  // Unlike the client's MAC, this one covers the transcript hash instead of the hello's own first
  // 65 bytes.
  const auto serverMAC = Crypto::hmacSHA256(finish, concat({text(p2pHelloS2CLabel), transcript}));
  EXPECT_EQ(Bytes(server.begin() + 65, server.end()), Bytes(serverMAC.begin(), serverMAC.end()));
  // Reading takes no key, so its result is not yet authenticated. The transcript contains the
  // host's public key and nonce, which the client has to read from this hello before it can check
  // the MAC.
  EXPECT_TRUE(P2PDatagram::readServerHello(server));
  EXPECT_TRUE(P2PDatagram::verifyServerHelloMAC(server, finish, transcript));
  EXPECT_FALSE(P2PDatagram::verifyServerHelloMAC(server, key(0x56), transcript));
  EXPECT_FALSE(P2PDatagram::readServerHello(ByteView(server).first(96)));
}

TEST(P2PDatagram, LabelsHaveTheirFixedLengthsAndKindsTheirBytes) {
  // Labels are input to MACs and key derivations, so a stray or lost character would change the
  // results. These checks catch a change of length, not a swapped letter.
  EXPECT_EQ(p2pPunchKeyLabel.size(), 25u);
  EXPECT_EQ(p2pSessionPunchKeyLabel.size(), 36u);
  EXPECT_EQ(p2pPunchLabel.size(), 22u);
  EXPECT_EQ(p2pHelloC2SLabel.size(), 23u);
  EXPECT_EQ(p2pHelloS2CLabel.size(), 23u);
  EXPECT_EQ(p2pTranscriptLabel.size(), 27u);
  EXPECT_EQ(p2pC2SKeyLabel.size(), 19u);
  EXPECT_EQ(p2pS2CKeyLabel.size(), 19u);
  EXPECT_EQ(p2pBindingLabel.size(), 23u);
  EXPECT_EQ(p2pFinishLabel.size(), 22u);
  for (int byte = 0; byte < 256; ++byte) {
    const Bytes datagram = {static_cast<std::uint8_t>(byte)};
    const bool known = byte == 2 || byte == 3 || (byte >= 64 && byte <= 69);
    EXPECT_EQ(P2PDatagram::kindOf(datagram).has_value(), known) << byte;
  }
  EXPECT_FALSE(P2PDatagram::kindOf(Bytes{}));
}

TEST(P2PDatagram, PunchKeyIsBoundToBothSessionNoncesInHostThenClientOrder) {
  const Bytes secret(32, 0x01);
  // Parsed from upper case, while the salts below use lower case: the derivation takes the UUID's
  // lower-case text, however it was first written.
  const auto id = *Uuid::parse("6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");
  const Bytes hostNonce(16, 0xA1), clientNonce(16, 0xC3);
  // Each end passes its own nonce first and the peer's second. The role argument tells the
  // derivation how to put them back into host-then-client order.
  const auto hostKey =
      P2PKeySchedule::derivePunchKey(secret, id, SignalingRole::host, hostNonce, clientNonce);
  const auto clientKey =
      P2PKeySchedule::derivePunchKey(secret, id, SignalingRole::client, clientNonce, hostNonce);
  EXPECT_EQ(hostKey, clientKey);
  const auto salt = concat({text("6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f"), hostNonce, clientNonce});
  EXPECT_EQ(hostKey, Crypto::hkdfSHA256Key(secret, salt, text(p2pSessionPunchKeyLabel)));
  // Without both nonces of 16 bytes: the basic key.
  const auto basic =
      Crypto::hkdfSHA256Key(secret, text("6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f"), text(p2pPunchKeyLabel));
  // A missing or short nonce is no error: the derivation falls back to the UUID alone as salt,
  // under another label. If only one end fell back, the two punch keys would differ.
  EXPECT_EQ(P2PKeySchedule::derivePunchKey(secret, id, SignalingRole::host, std::nullopt, clientNonce),
            basic);
  EXPECT_EQ(P2PKeySchedule::derivePunchKey(secret, id, SignalingRole::host, Bytes(15, 1), clientNonce),
            basic);
}

TEST(P2PDatagram, BothEndsOfAHandshakeDeriveTheSameKeysAndBinding) {
  const auto client = *X25519PrivateKey::generate();
  const auto host = *X25519PrivateKey::generate();
  const Bytes secret(32, 9), credential(16, 4), clientNonce(16, 5), hostNonce(16, 6);
  const auto clientShared = *client.sharedSecret(host.publicKey());
  const auto hostShared = *host.sharedSecret(client.publicKey());
  // Here both ends pass the client's values before the host's, whichever end is calling. This
  // differs from derivePunchKey, which takes own before peer.
  const auto a = P2PKeySchedule::deriveSessionKeys(clientShared, secret, credential, client.publicKey(),
                                                   clientNonce, host.publicKey(), hostNonce);
  const auto b = P2PKeySchedule::deriveSessionKeys(hostShared, secret, credential, client.publicKey(),
                                                   clientNonce, host.publicKey(), hostNonce);
  EXPECT_EQ(a.binding, b.binding);
  EXPECT_EQ(a.binding.size(), 32u);
  EXPECT_EQ(a.clientToHost, b.clientToHost);
  EXPECT_NE(a.clientToHost, a.hostToClient);
  const auto transcript = concat(
      {text(p2pTranscriptLabel), credential, client.publicKey(), clientNonce, host.publicKey(), hostNonce});
  // 27 bytes of label, 16 of credential, then 32 of key and 16 of nonce for each end: 27 + 16 + 48
  // + 48 = 139.
  EXPECT_EQ(transcript.size(), 139u);
  EXPECT_EQ(a.transcriptHash, Crypto::sha256(transcript));
  // The X25519 result comes first and the pre-shared secret second, so the derived binding depends
  // on both.
  const auto material = concat({clientShared, secret});
  EXPECT_EQ(a.binding, Crypto::hkdfSHA256(material, a.transcriptHash, text(p2pBindingLabel), 32));
  // A low-order point gives no agreement.
  EXPECT_FALSE(client.sharedSecret(Bytes(32, 0)));
  EXPECT_FALSE(client.sharedSecret(Bytes(31, 9)));
}

TEST(P2PDatagram, SealedRecordIsHeadCiphertextTagWithDirectionNonce) {
  const auto recordKey = key(0x77);
  P2PRecordCipher sender(recordKey, p2pClientToHostNoncePrefix);
  P2PRecordCipher receiver(recordKey, p2pClientToHostNoncePrefix);
  P2PRecordCipher wrongDirection(recordKey, p2pHostToClientNoncePrefix);
  const Bytes plaintext = {'h', 'e', 'l', 'l', 'o'};
  Bytes record;
  ASSERT_TRUE(sender.seal(66, 0x0102030405060708ull, plaintext, record));
  // The 25 extra bytes are a 9-byte head (type and big-endian counter) and a 16-byte tag.
  ASSERT_EQ(record.size(), plaintext.size() + 25);
  const Bytes head = {66, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 9), head);
  // The same bytes as the library's AEAD with nonce "C2S\0" + counter and the head as AAD.
  const Bytes nonce = {0x43, 0x32, 0x53, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
  const auto reference = Crypto::chaChaPolySeal(recordKey, nonce, plaintext, head);
  // chaChaPolySeal puts its 12-byte nonce in front of the ciphertext, hence the + 12. A record
  // leaves the nonce out, since the receiver rebuilds it from its prefix and the counter in the
  // head.
  EXPECT_EQ(Bytes(record.begin() + 9, record.end()), Bytes(reference.begin() + 12, reference.end()));

  EXPECT_EQ(receiver.open(record), plaintext);
  EXPECT_EQ(P2PRecordCipher::counterOf(record), 0x0102030405060708ull);
  EXPECT_FALSE(wrongDirection.open(record));
  Bytes forged = record;
  forged.back() ^= 1;
  EXPECT_FALSE(receiver.open(forged));
  Bytes retyped = record;
  // The type byte is authenticated as part of the head, so changing it fails the tag although the
  // ciphertext is untouched.
  retyped[0] = 67;
  EXPECT_FALSE(receiver.open(retyped));

  Bytes empty;
  // Counter 1 after a far larger one still seals and opens: the cipher does not enforce an order
  // of counters. An empty plaintext is valid and opens to empty bytes, not to a refusal.
  ASSERT_TRUE(sender.seal(69, 1, {}, empty));
  EXPECT_EQ(empty.size(), 25u);
  EXPECT_EQ(receiver.open(empty), Bytes{});
  EXPECT_FALSE(receiver.open(ByteView(empty).first(24)));
}

// The context is keyed once and only re-nonced per record: every record of a
// run, also after a refused one and after the object switched between sealing
// and opening, must be the library's one-shot AEAD output for its own nonce.
TEST(P2PDatagram, OneCipherContextSealsAndOpensRecordAfterRecord) {
  const auto recordKey = key(0x78);
  P2PRecordCipher sender(recordKey, p2pHostToClientNoncePrefix);
  P2PRecordCipher receiver(recordKey, p2pHostToClientNoncePrefix);
  std::vector<Bytes> records;
  for (std::uint64_t counter = 1; counter <= 4; ++counter) {
    // Lengths are 1120, 1119, 0 and 1117, so state left over from a previous record of another
    // size would show.
    const Bytes plaintext(counter == 3 ? 0 : 1121 - counter, static_cast<std::uint8_t>(counter));
    Bytes record;
    ASSERT_TRUE(sender.seal(67, counter, plaintext, record));
    const Bytes head = {67, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(counter)};
    const Bytes nonce = {0x53, 0x32, 0x43, 0x00, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(counter)};
    const auto reference = Crypto::chaChaPolySeal(recordKey, nonce, plaintext, head);
    EXPECT_EQ(Bytes(record.begin() + 9, record.end()), Bytes(reference.begin() + 12, reference.end()))
        << counter;
    records.push_back(std::move(record));
  }
  Bytes forged = records[1];
  // Offset 20 less the 9-byte head is plaintext byte 11, the one looked at below. The 0xEE fill
  // lets a wiped 0 be told from a byte that was not written.
  forged[20] ^= 0x80;
  Bytes plain(2000, 0xEE);
  EXPECT_FALSE(receiver.open(forged, plain.data()));
  EXPECT_EQ(plain[11], 0) << "a refused record's plaintext is wiped";
  for (std::uint64_t counter = 1; counter <= 4; ++counter) {
    const auto length = receiver.open(records[counter - 1], plain.data());
    // Tests the optional, not the length: record 3 opens successfully with length 0.
    ASSERT_TRUE(length) << counter;
    EXPECT_EQ(*length, counter == 3 ? 0 : 1121 - counter);
    if (*length > 0) {
      EXPECT_EQ(plain[*length - 1], counter);
    }
  }
  // One object used both ways keys itself again on each switch.
  Bytes again;
  // Same key, prefix, counter and plaintext as the second record, so the bytes must be identical
  // even though this object has only opened until now.
  ASSERT_TRUE(receiver.seal(67, 2, Bytes(1119, 2), again));
  EXPECT_EQ(again, records[1]);
  EXPECT_TRUE(sender.open(records[0]));
  Bytes fifth;
  ASSERT_TRUE(sender.seal(67, 5, Bytes(7, 5), fifth));
  EXPECT_EQ(receiver.open(fifth), Bytes(7, 5));
}

TEST(P2PDatagram, ControlAndAcknowledgementPlaintexts) {
  P2PControlRecord record;
  record.sequence = 0xBEEF;
  record.acknowledgement = {true, 0x1234, 0x8000000000000001ull};
  record.messageID = 0xDEADBEEF;
  record.fragmentIndex = 2;
  record.fragmentCount = 3;
  record.chunk = {'{', '}'};
  // The head is 21 bytes: sequence 2, acknowledgement 11 (flag 1, sequence 2, bitmap 8), message
  // ID 4, index 2 and count 2. The chunk takes the rest, with no length field.
  const Bytes expected = {0xBE, 0xEF, 1,    0x12, 0x34, 0x80, 0, 0, 0, 0,   0,  0,
                          1,    0xDE, 0xAD, 0xBE, 0xEF, 0,    2, 0, 3, '{', '}'};
  EXPECT_EQ(record.encode(), expected);
  EXPECT_EQ(P2PControlRecord::decode(expected), record);
  EXPECT_FALSE(P2PControlRecord::decode(ByteView(expected).first(20)));
  Bytes badFlag = expected;
  badFlag[2] = 2;
  EXPECT_FALSE(P2PControlRecord::decode(badFlag));

  // The same 11 bytes as offsets 2 to 12 of the control record above.
  const Bytes ack = {1, 0x12, 0x34, 0x80, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(P2PControlRecord::encodeAcknowledgement(record.acknowledgement), ack);
  EXPECT_EQ(P2PControlRecord::decodeAcknowledgement(ack), record.acknowledgement);
  Bytes keepalive = ack;
  keepalive[0] = 0;
  EXPECT_FALSE(P2PControlRecord::decodeAcknowledgement(keepalive));
  EXPECT_FALSE(P2PControlRecord::decodeAcknowledgement(ByteView(ack).first(10)));

  struct Case {
    std::uint16_t index, count;
    std::size_t chunk;
    bool valid;
  };
  // Valid means a count of 1 to 64, an index below the count and a chunk of 1 to 1050 bytes. The
  // cases sit on or just past those limits.
  for (const auto& c :
       {Case{0, 1, 1, true}, Case{63, 64, 1050, true}, Case{0, 0, 1, false}, Case{0, 65, 1, false},
        Case{1, 1, 1, false}, Case{0, 1, 0, false}, Case{0, 1, 1051, false}}) {
    P2PControlRecord r;
    r.fragmentIndex = c.index;
    r.fragmentCount = c.count;
    r.chunk.assign(c.chunk, 'x');
    EXPECT_EQ(r.hasValidChunk(), c.valid) << c.index << "/" << c.count << " " << c.chunk;
  }
}

TEST(P2PDatagram, VideoFragmentHeadAndFieldChecks) {
  const Bytes payload = {9, 8, 7};
  P2PVideoFragment fragment;
  fragment.generation = 0x01020304;
  fragment.frameID = 0x0A0B0C0D;
  fragment.fragmentIndex = 1;
  fragment.fragmentCount = 2;
  fragment.keyframe = true;
  fragment.pts = 1.5;
  fragment.payload = payload;
  Bytes out;
  fragment.encode(out);
  Bytes expected = {1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0, 1, 0, 2, 1};
  // The time travels as the big-endian bits of a double, at offsets 13 to 20, which makes the head
  // 21 bytes.
  appendUInt64BigEndian(expected, std::bit_cast<std::uint64_t>(1.5));
  appendRawBytes(expected, payload);
  EXPECT_EQ(out, expected);
  const auto read = P2PVideoFragment::decode(out);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->frameID, 0x0A0B0C0Du);
  EXPECT_EQ(Bytes(read->payload.begin(), read->payload.end()), payload);

  // The sign bit of -0.0 would make its first byte 0x80; encode writes plain zero instead.
  fragment.pts = -0.0;
  out.clear();
  fragment.encode(out);
  EXPECT_EQ(readUInt64BigEndian(13, out), 0u);

  // Changes one byte of a fragment known to decode, so a refusal comes from that byte alone.
  auto mutate = [&](std::size_t offset, std::uint8_t value) {
    Bytes copy = expected;
    copy[offset] = value;
    return P2PVideoFragment::decode(copy).has_value();
  };
  EXPECT_FALSE(mutate(12, 2));            // keyframe byte
  EXPECT_FALSE(mutate(11, 0));            // count 0
  EXPECT_FALSE(mutate(9, 2));             // index = count
  // 1.5 starts with 0x3F 0xF8. A first byte of 0xFF sets the whole exponent and leaves a fraction
  // bit, which is NaN; 0xBF gives -1.5.
  EXPECT_FALSE(mutate(13, 0xFF));         // NaN time
  EXPECT_FALSE(mutate(13, 0x80 | 0x3F));  // negative time
  Bytes countTooLarge = expected;
  // 1907 is 0x0773, so these two bytes hold 0x0774, or 1908. The index stays 1, below the count,
  // so only the upper limit on the count can refuse it.
  countTooLarge[10] = 1907 >> 8;
  countTooLarge[11] = (1907 & 0xFF) + 1;
  EXPECT_FALSE(P2PVideoFragment::decode(countTooLarge));
  EXPECT_FALSE(P2PVideoFragment::decode(ByteView(expected).first(21)));  // empty payload
  Bytes tooLong(21 + 1101, 0);
  // A count of 1 with index 0 makes the zeroed head valid, leaving the 1101-byte payload as the
  // only fault. Dropping one byte reaches the limit of 1100 and decodes.
  tooLong[11] = 1;
  EXPECT_FALSE(P2PVideoFragment::decode(tooLong));
  tooLong.pop_back();
  EXPECT_TRUE(P2PVideoFragment::decode(tooLong));

  EXPECT_EQ(P2PVideoFragment::fragmentCountFor(1100), 1u);
  EXPECT_EQ(P2PVideoFragment::fragmentCountFor(1101), 2u);
  // The division rounds up: 1906 full fragments carry 2,096,600 bytes and the last carries the
  // remaining 552.
  EXPECT_EQ(P2PVideoFragment::fragmentCountFor(2'097'152), 1907u);
  EXPECT_EQ(2'097'152 - 1906 * 1100, 552);
}
