/*
 * Owns a thread pool and hands out its executor for posting work.
 */
#include "file_transfer/blocking_pool.h"

#include <boost/asio/thread_pool.hpp>

namespace tarnwick {

BlockingPool::BlockingPool(std::size_t threads) : pool_(std::make_unique<boost::asio::thread_pool>(threads)) {}

// Blocks until the outstanding work has finished.
BlockingPool::~BlockingPool() { pool_->join(); }

boost::asio::any_io_executor BlockingPool::executor() const { return pool_->get_executor(); }

}  // namespace tarnwick
