// Bundle chunk imports: `__qev_import` asks for chunks by id, the host fetches them, and
// each import settles once all of its chunks are present or one of them failed.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <string>
#include <vector>

namespace qev_js {

bool install_qev_import(JSContext* ctx);
// True when `id` may name a chunk of this app.
bool is_chunk_id(const std::string& id);
void chunk_arrived(JSContext* ctx, const std::string& name, std::string source);
void chunk_failed(JSContext* ctx, const std::string& name, const std::string& error);
void settle_ready_imports(JSContext* ctx);
// Moves the names still to be fetched to the end of `out`.
void take_chunk_requests(JSContext* ctx, std::vector<std::string>& out);

}  // namespace qev_js
