// What the helper answered to one call, as the end-to-end tests compare it: a decoded result,
// or the error's code and message ("CALL FAILED" when the call itself failed, "UNDECODABLE"
// when the result is not the record expected).
#pragma once

#include <optional>
#include <string>

#include "contract/codec.h"
#include "contract/records.h"
#include "foundation/error.h"

namespace qel::testing {

template <class T>
struct Outcome {
  std::optional<T> result;
  std::string code, message;
};

template <class T>
Outcome<T> outcomeOf(const Result<contract::Response>& resp) {
  Outcome<T> r;
  if (!resp.ok()) {
    r.code = "CALL FAILED";
    r.message = resp.error().text();
  } else if (resp->error) {
    r.code = resp->error->code;
    r.message = resp->error->message;
  } else if (auto res = contract::decode<T>(resp->result); res.ok()) {
    r.result = *res;
  } else {
    r.code = "UNDECODABLE";
    r.message = resp->result.text;
  }
  return r;
}

}  // namespace qel::testing
