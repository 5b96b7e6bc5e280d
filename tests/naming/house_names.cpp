// Names that follow the house convention, one of each kind, and the names that libraries
// choose: the naming check (.clang-tidy) must report none of them.
#include <cstddef>
#include <string>
#include <vector>

#define BELVORAN_PROBE_MACRO 1

namespace probe_names {

constexpr int kLimit = 3;
const char* const kName = "x";
enum class Color { kRed, kGreen };
enum Plain { kOne, kTwo };
using IntList = std::vector<int>;
typedef int Count;

template <class Value, int kSize, template <class> class Holder>
struct Pair {
  Value first_value;
};

template <class Value>
concept Small = sizeof(Value) < 8;

struct Options {
  int listen_port = 0;
  std::string calls_folder;
};

class Queue {
 public:
  static constexpr std::size_t kCapacity = 4;
  static const int kShared;

  void PushBack(int value) { items_.push_back(value); }
  // What range-for and the containers' algorithms call.
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  int* begin() { return items_.data(); }
  int* end() { return items_.data() + items_.size(); }

  int visible_ = 0;  // a class's public data member may keep the member suffix
  int plain = 0;

 protected:
  int shared_with_subclasses_ = 0;

 private:
  std::vector<int> items_;
  const int capacity_ = 0;
};

// What std::allocator_traits and iterator_traits look for.
template <class Value>
struct Arena {
  using value_type = Value;
  Value* allocate(std::size_t n) { return static_cast<Value*>(::operator new(n * sizeof(Value))); }
  void deallocate(Value* p, std::size_t) { ::operator delete(p); }
};
struct Cursor {
  using iterator_category = void;
  using difference_type = std::ptrdiff_t;
  using reference = int&;
  using pointer = int*;
};
struct Less {
  using is_transparent = void;
};

// A Boost.JSON parser handler's names, which the parser calls.
struct Handler {
  static constexpr std::size_t max_key_size = 16;
  bool on_document_begin() { return true; }
  bool on_string_part() { return true; }
  bool on_int64() { return true; }
};

template <class... Args>
int CountArgs(Args... args) {
  return sizeof...(args);
}

int Compute(int input, const int fixed) {
  const int doubled = input * 2;  // a const local is a variable...
  const int kTable[] = {1, 2};    // ...or a constant
  static const int kCached = 7;
  static const std::string cached_text = "a";
  constexpr int kLocalLimit = 2;
  int* const raw = nullptr;
  return doubled + fixed + kTable[0] + kCached + kLocalLimit + (raw ? 1 : 0) +
         static_cast<int>(cached_text.size());
}

}  // namespace probe_names

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  return data != nullptr && size > 0;
}
extern "C" const void* belvoran_gtk_module() { return nullptr; }
static void BM_Parse(int state) { (void)state; }

int main() {
  BM_Parse(0);
  return probe_names::Compute(1, 2);
}
