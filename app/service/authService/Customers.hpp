// Reads and writes of kelmo_customers for the service: one-row lookups that skip soft-deleted
// rows and take the lowest id, whole-record saves, and the insert of a new account.
#pragma once

#include <string>
#include <string_view>

#include "app/model/Customer.hpp"
#include "errors/Error.hpp"
#include "sql/Pool.hpp"

namespace authService {

// The columns a customer may be looked up by.
// GoogleID: provider "google" with that provider_id.
enum class CustomerKey { ID, Email, VerificationToken, ResetToken, GoogleID };

// The first live customer whose column equals value; sql::ErrNoRows when none.
errors::Result<model::Customer> findCustomer(sql::Pool& db, CustomerKey key, const sql::Value& value);
// Writes every column back to the live row of c.ID, with updated_at now.
errors::Error saveCustomer(sql::Pool& db, model::Customer& c);
// Inserts c with created_at and updated_at now; fills in its id.
errors::Error insertCustomer(sql::Pool& db, model::Customer& c);

}  // namespace authService
