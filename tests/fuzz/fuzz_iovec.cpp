// The buffer list under any sequence of add, removeAt and removeAll, against a plain model:
// the same records in the same order, the count, the array present exactly from the first
// add after construction or removeAll, the same array kept across removeAt, and no record
// ever written outside the array (AddressSanitizer watches the list's own allocations).
#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "FuzzInput.h"
#include "KOVRINnet_iovec_c.h"

namespace {

const int maxOperations = 4096;

void checkAgainstModel(const KOVRINnet_iovec_c& list, const std::vector<struct iovec>& model,
                       bool hasArray) {
    FUZZ_CHECK(list.size() == static_cast<int>(model.size()));
    FUZZ_CHECK((list.getBuffer() != nullptr) == hasArray);
    const struct iovec* records = list.getBuffer();
    for (size_t i = 0; i < model.size(); ++i) {
        FUZZ_CHECK(records[i].iov_base == model[i].iov_base);
        FUZZ_CHECK(records[i].iov_len == model[i].iov_len);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const int capacity = static_cast<int>(input.byte() % 12) - 3;  // -3 to 8: none and some
    KOVRINnet_iovec_c list(capacity);
    std::vector<struct iovec> model;
    bool hasArray = false;

    for (int operation = 0; operation < maxOperations && !input.empty(); ++operation) {
        const uint8_t code = input.byte();
        switch (code % 8) {
        default: {  // add: any address (never followed) and any length
            void* address = reinterpret_cast<void*>(static_cast<uintptr_t>(input.take<uint64_t>()));
            const int length = (code & 0x80) ? input.take<int32_t>() : input.byte();
            FUZZ_CHECK(list.add(address, length));
            // The length is widened with its sign, as the platform's size.
            model.push_back({address, static_cast<size_t>(static_cast<long>(length))});
            hasArray = true;
            break;
        }
        case 5:
        case 6: {  // removeAt: mostly near the valid range, sometimes anywhere
            int index = (code & 0x80) ? input.take<int32_t>() : static_cast<int>(input.byte()) - 2;
            const struct iovec* before = list.getBuffer();
            const bool valid = index >= 0 && index < static_cast<int>(model.size());
            FUZZ_CHECK(list.removeAt(index) == valid);
            if (valid) model.erase(model.begin() + index);
            FUZZ_CHECK(list.getBuffer() == before);
            break;
        }
        case 7:
            list.removeAll();
            model.clear();
            hasArray = false;
            break;
        }
        checkAgainstModel(list, model, hasArray);
    }
    return 0;
}
