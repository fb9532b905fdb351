// Compiled as C++17: the C headers and the C++ layer by their place under
// kiv/; the layer's templates are instantiated here (never run) so that they
// are checked against C++17 too.
#include "namespaced_headers.h"
#include <kiv/kiv.hpp>
#include <kiv/langlets/Pipes.hpp>
#include <memory>
#include <string>
#include "literal_texts.h"

[[maybe_unused]] static void instantiate_the_layer() {
    kiv::runtime rt(2);
    kiv::process<std::string> p = rt.create_process([](SlaveVP *self) {
        kiv::pipes::start(self);
        kiv::pipes::channel<std::unique_ptr<int>> boxes(self);
        kiv::pipes::channel<std::string> texts(self);
        kiv::pipes::promise<int> promise;
        kiv::pipes::future<int> future = promise.get_future();
        kiv::pipes::spawn([boxes](SlaveVP *s) mutable { boxes.send(std::make_unique<int>(1), s); }, self);
        kiv::pipes::create_slave([texts, &promise](SlaveVP *s) mutable {
            texts.send("text", s);
            promise.set_from([] { return 1; }, s);
        }, self);
        std::unique_ptr<int> box = boxes.receive(self);
        std::string text = texts.receive(self);
        int one = future.get(self);
        kiv::pipes::promise<void> done;
        done.set_value(self);
        kiv::pipes::join(self);
        kiv::pipes::end(self);
        return text + std::to_string(*box + one);
    });
    kiv::process<void> q = rt.create_process([] {});
    q.wait();
    (void)p.get();
}

int main() { return 0; }
