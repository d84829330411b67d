// The TypeScript declarations that the screens' wire types are generated from: the records given,
// and every record and named enumeration they hold, each declared once in the order first met.
// A record is declared as the back end writes it (every key present, null where there is no
// value) or, for the arguments the screens send, as it reads it (optional keys may be left out).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/codec/codec.h"

namespace kesto::codec {

class Declarations {
 public:
  // T as the back end writes it (answers, events).
  template <typename T>
  Declarations& output() {
    add<T>(false);
    return *this;
  }
  // T as the back end reads it (arguments).
  template <typename T>
  Declarations& input() {
    add<T>(true);
    return *this;
  }

  // The inline object type of a command's arguments, T as the back end reads it. The records it
  // holds are declared as inputs, except those already declared, which are taken as they are: a
  // record that the back end also writes is sent back in the form it was received.
  template <typename T>
  std::string arguments() {
    reuse_known_ = true;
    std::apply([&](const auto&... declared) { (add<decltype(member_of(declared))>(true), ...); },
               Fields<T>::list);
    reuse_known_ = false;
    return Wire<T>::inline_body(true);
  }

  // The TypeScript type of an answer or an event's payload, T as the back end writes it, its
  // records declared; "null" for none.
  template <typename T>
  std::string answer() {
    if constexpr (std::is_void_v<T>) {
      return "null";
    } else {
      add<T>(false);
      return Wire<T>::typescript();
    }
  }

  // Every declaration, one after the other. A type met twice with two different declarations (a
  // record both sent and received, whose optional keys then differ) is an error: std::logic_error.
  const std::string& text() const { return text_; }

 private:
  template <typename T>
  struct Inner {
    using type = void;
  };
  template <typename T>
  struct Inner<std::optional<T>> {
    using type = T;
  };
  template <typename T>
  struct Inner<std::vector<T>> {
    using type = T;
  };

  template <typename Owner, typename Member>
  static Member member_of(const Field<Owner, Member>&);

  template <typename T>
  void add(bool as_input) {
    if constexpr (!std::is_void_v<typename Inner<T>::type>) {
      add<typename Inner<T>::type>(as_input);
    } else if constexpr (Named<T>) {
      if constexpr (requires { Names<T>::name; }) {
        declare(std::string(Names<T>::name), "export type " + std::string(Names<T>::name) + " = " +
                                                 Wire<T>::names_typescript() + ";\n");
      }
    } else if constexpr (Record<T>) {
      if (!declare(std::string(Fields<T>::name), Wire<T>::declaration(as_input))) {
        return;
      }
      std::apply(
          [&](const auto&... declared) {
            ((add_texts(declared), add<decltype(member_of(declared))>(as_input)), ...);
          },
          Fields<T>::list);
    } else if constexpr (requires { Wire<T>::declaration(); }) {
      declare(Wire<T>::typescript(), Wire<T>::declaration());
    }
  }

  template <typename Owner, typename Member>
  void add_texts(const Field<Owner, Member>& declared) {
    if (declared.texts == nullptr) {
      return;
    }
    std::string names;
    for (const std::string_view value : declared.texts->values) {
      names += (names.empty() ? "\"" : " | \"") + std::string(value) + "\"";
    }
    declare(std::string(declared.texts->name),
            "export type " + std::string(declared.texts->name) + " = " + names + ";\n");
  }

  // False when the same declaration was already there.
  bool declare(const std::string& name, const std::string& declaration) {
    for (const auto& [known, text] : declared_) {
      if (known == name) {
        if (text != declaration && !reuse_known_) {
          throw std::logic_error(name + " is declared twice, differently");
        }
        return false;
      }
    }
    declared_.emplace_back(name, declaration);
    text_ += (text_.empty() ? "" : "\n") + declaration;
    return true;
  }

  std::vector<std::pair<std::string, std::string>> declared_;
  std::string text_;
  bool reuse_known_ = false;
};

}  // namespace kesto::codec
