/*
 * Keeps two lists of constraints, mandatory and optional, that a test fills through the adders and
 * an API under test reads by const reference. A value passes through an overload of ToText first,
 * so the stored entries hold text whatever type the caller gave.
 */
#ifndef WEBRTC_API_TEST_FAKECONSTRAINTS_H_
#define WEBRTC_API_TEST_FAKECONSTRAINTS_H_

#include <sstream>
#include <string>

#include "webrtc/api/mediaconstraintsinterface.h"

namespace webrtc {

// A plain holder of constraints; entries are appended in call order and a
// key added twice is held twice.
class FakeConstraints : public MediaConstraintsInterface {
 public:
  FakeConstraints() = default;
  ~FakeConstraints() override = default;

  const Constraints& GetMandatory() const override { return mandatory_; }
  const Constraints& GetOptional() const override { return optional_; }

  template <class T>
  void AddMandatory(const std::string& key, const T& value) {
    mandatory_.push_back(Constraint(key, ToText(value)));
  }
  template <class T>
  void AddOptional(const std::string& key, const T& value) {
    optional_.push_back(Constraint(key, ToText(value)));
  }

  void SetMandatoryReceiveAudio(bool enable) { AddMandatory(kOfferToReceiveAudio, enable); }
  void SetMandatoryReceiveVideo(bool enable) { AddMandatory(kOfferToReceiveVideo, enable); }

 private:
  // Being a non-template, this wins over the generic overload, which would stream true as "1"
  // instead of kValueTrue.
  static std::string ToText(bool v) { return v ? kValueTrue : kValueFalse; }
  // String literals land here too; a null pointer is stored as empty text.
  static std::string ToText(const char* v) { return v ? v : ""; }
  static std::string ToText(const std::string& v) { return v; }
  template <class T>
  static std::string ToText(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
  }

  Constraints mandatory_;
  Constraints optional_;
};

}  // namespace webrtc

#endif  // WEBRTC_API_TEST_FAKECONSTRAINTS_H_
