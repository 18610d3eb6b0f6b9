// The room of kelmo_customers: one-row lookups that skip soft-deleted rows and take the lowest id,
// whole-record saves and the insert of a new account, over the pool or a transaction.
#pragma once

#include "app/model/Customer.hpp"
#include "errors/Error.hpp"
#include "sql/Types.hpp"

namespace repo {

// The columns a customer may be looked up by.
// GoogleID: provider "google" with that provider_id.
enum class CustomerKey { ID, Email, VerificationToken, ResetToken, GoogleID };

class CustomerRepo {
 public:
  explicit CustomerRepo(sql::Runner& db) : db_(db) {}

  // The first live customer whose column equals value; sql::ErrNoRows when none.
  errors::Result<model::Customer> Find(CustomerKey key, const sql::Value& value);
  // Writes every column back to the live row of c.ID, with updated_at now.
  errors::Error Save(model::Customer& c);
  // Inserts c with created_at and updated_at now; fills in its id. A second account of one address
  // fails on the unique index (sql::IsDuplicateEntry).
  errors::Error Insert(model::Customer& c);
  // Saves c over its row only while that is still the registration read before: never verified,
  // with the verification token given, expired at now. False when the row changed meanwhile.
  errors::Result<bool> ReplacePending(model::Customer& c, const std::string& oldToken, model::Time now);

 private:
  sql::Runner& db_;
};

}  // namespace repo
