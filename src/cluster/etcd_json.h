// The JSON of etcd's HTTP gateway: requests made and answers read. Readers
// throw std::runtime_error on an answer of the wrong shape; the client turns
// that into a bad_answer error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mailstor/cluster/etcd.h"

namespace etcd_json {

std::string encode(const std::string& bytes);  // base64
// Throws on anything but strict base64 (padding optional).
std::string decode(const std::string& text);

// A 64-bit number etcd writes as a string (or, from some versions, a
// number); 0 where the field is absent.
std::int64_t number(const nlohmann::json& j, const char* field);
std::int64_t headerRevision(const nlohmann::json& answer);

// True where the answer is the gateway's error object, with etcd's gRPC
// code and message.
bool gatewayError(const nlohmann::json& answer, int* code, std::string* message);

MailStoreEtcdKeyValue keyValue(const nlohmann::json& kv);
MailStoreEtcdRange range(const nlohmann::json& answer);

nlohmann::json putRequest(const std::string& key, const std::string& value, std::int64_t lease);
nlohmann::json deleteRequest(const std::string& key, bool prefix);
nlohmann::json rangeRequest(const std::string& key, bool prefix);
nlohmann::json txnRequest(const std::vector<MailStoreEtcdCompare>& compare,
                          const std::vector<MailStoreEtcdOp>& success,
                          const std::vector<MailStoreEtcdOp>& failure);
MailStoreEtcdTxnResult txnResult(const nlohmann::json& answer);

}  // namespace etcd_json
