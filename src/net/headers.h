// HTTP header lists: ordered name/value pairs, names compared without regard
// to ASCII case, repeated names kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace solvane::net {

// True when a and b are equal ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields);

  // Appends a field, keeping earlier ones of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);

  [[nodiscard]] bool Has(std::string_view name) const;
  // The first value of that name, or nullopt.
  [[nodiscard]] std::optional<std::string> Get(std::string_view name) const;
  // Every value of that name, in order.
  [[nodiscard]] std::vector<std::string> Values(std::string_view name) const;

  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }
  [[nodiscard]] bool empty() const { return fields_.empty(); }
  [[nodiscard]] size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace solvane::net
