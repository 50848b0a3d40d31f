// Commits one fault on a block of the small-block lists (src/Memory.cpp), for the test that a
// sanitizer build reports each:
//   list_faults none | read-after-delete | delete-twice | write-past
#include <cstring>
#include <new>

int main(int argc, char** argv) {
  const char* fault = argc > 1 ? argv[1] : "none";
  // Volatile, so that no access is optimised away.
  char* volatile block = static_cast<char*>(::operator new(30));  // a 40-byte list's block
  std::memset(block, 1, 30);
  if (std::strcmp(fault, "write-past") == 0) block[30] = 2;
  ::operator delete(block);
  if (std::strcmp(fault, "read-after-delete") == 0) return block[0];
  if (std::strcmp(fault, "delete-twice") == 0) ::operator delete(block);
  return 0;
}
