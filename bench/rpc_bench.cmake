# RPC client over loopback against a blocking-socket baseline, and the Hprose
# serializer against msgpack-cxx (positional records) and nlohmann/json.
# msgpack-cxx (header-only) is the serializer's baseline here and nowhere else.
find_package(msgpack REQUIRED CONFIG)
add_executable(rpc_bench ${CMAKE_CURRENT_LIST_DIR}/rpc_bench.cpp)
target_link_libraries(rpc_bench PRIVATE crontab_flags crontab_rpc crontab_fake_hprose
  crontab_hprose nlohmann_json::nlohmann_json msgpackc-cxx benchmark::benchmark)
