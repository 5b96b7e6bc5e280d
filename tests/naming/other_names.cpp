// Names against the house convention, one per kind: the naming check (.clang-tidy) must report
// each name marked "flagged: NAME" and nothing else.
#define probeMacro 1  // flagged: probeMacro

namespace ProbeNames {  // flagged: ProbeNames

constexpr int limit = 3;        // flagged: limit
const char* const kname = "x";  // flagged: kname
enum class color { Red };       // flagged: color, Red
using int_list = int;           // flagged: int_list

struct options {       // flagged: options
  int ListenPort = 0;  // flagged: ListenPort
};

class Queue {
 public:
  void pushBack(int valueIn) { (void)valueIn; }  // flagged: pushBack, valueIn
  // Only the library names themselves are left out, not names that begin with them.
  int size_of() const { return 0; }  // flagged: size_of
  int PublicCount = 0;               // flagged: PublicCount

 private:
  int items = 0;   // flagged: items
  int Items_ = 0;  // flagged: Items_
};

void do_thing() {               // flagged: do_thing
  int localVar = 0;             // flagged: localVar
  constexpr int two = 2;        // flagged: two
  static const int Cached = 1;  // flagged: Cached
  (void)localVar;
  (void)two;
  (void)Cached;
}

}  // namespace ProbeNames
