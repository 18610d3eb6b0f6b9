-- Tables the server expects. The refresh-token table is not here: the server brings it in line
-- itself at start. Character set utf8mb4 throughout.

CREATE TABLE IF NOT EXISTS `kelmo_customers` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `email` VARCHAR(255) NOT NULL,
  `password` VARCHAR(255) NOT NULL DEFAULT '',
  `first_name` VARCHAR(100) NOT NULL DEFAULT '',
  `last_name` VARCHAR(100) NOT NULL DEFAULT '',
  `role` VARCHAR(20) NOT NULL DEFAULT 'user',
  `provider` VARCHAR(20) NOT NULL DEFAULT 'local',
  `provider_id` VARCHAR(255) NOT NULL DEFAULT '',
  `avatar_url` VARCHAR(500) NOT NULL DEFAULT '',
  `is_active` TINYINT(1) NOT NULL DEFAULT 1,
  `email_verified` TINYINT(1) NOT NULL DEFAULT 0,
  `email_verification_token` VARCHAR(255) NOT NULL DEFAULT '',
  `email_verification_expires` DATETIME(3) NULL DEFAULT NULL,
  `password_reset_token` VARCHAR(255) NOT NULL DEFAULT '',
  `password_reset_expires` DATETIME(3) NULL DEFAULT NULL,
  `last_password_reset_request` DATETIME(3) NULL DEFAULT NULL,
  `last_login_at` DATETIME(3) NULL DEFAULT NULL,
  `lang` VARCHAR(10) NOT NULL DEFAULT 'en',
  `created_at` DATETIME(3) NULL DEFAULT NULL,
  `updated_at` DATETIME(3) NULL DEFAULT NULL,
  `deleted_at` DATETIME(3) NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_kelmo_customers_email` (`email`),
  KEY `idx_kelmo_customers_deleted_at` (`deleted_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `kelmo_language` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `created_at` DATETIME(3) NOT NULL,
  `updated_at` DATETIME(3) NULL DEFAULT NULL,
  `deleted_at` DATETIME(3) NULL DEFAULT NULL,
  `name` VARCHAR(128) NOT NULL,
  `iso_code` VARCHAR(2) NOT NULL,
  `lang_code` VARCHAR(5) NOT NULL,
  `date_format` VARCHAR(32) NOT NULL,
  `date_format_short` VARCHAR(32) NOT NULL,
  `rtl` TINYINT(1) NOT NULL DEFAULT 0,
  `is_default` TINYINT(1) NOT NULL DEFAULT 0 COMMENT 'there should be only one default language',
  `active` TINYINT(1) NOT NULL DEFAULT 1,
  `flag` VARCHAR(16) NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_language_deleted_at` (`deleted_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `kelmo_scopes` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(255) NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_scopes_name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `kelmo_components` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(255) NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_components_name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `kelmo_translations` (
  `lang_id` BIGINT UNSIGNED NOT NULL,
  `scope_id` BIGINT UNSIGNED NOT NULL,
  `component_id` BIGINT UNSIGNED NOT NULL,
  `key` VARCHAR(255) NOT NULL,
  `data` LONGTEXT NULL,
  PRIMARY KEY (`lang_id`, `scope_id`, `component_id`, `key`),
  KEY `idx_translations_scope` (`scope_id`),
  KEY `idx_translations_component` (`component_id`),
  CONSTRAINT `fk_translations_lang` FOREIGN KEY (`lang_id`) REFERENCES `kelmo_language` (`id`)
    ON UPDATE RESTRICT ON DELETE RESTRICT,
  CONSTRAINT `fk_translations_scope` FOREIGN KEY (`scope_id`) REFERENCES `kelmo_scopes` (`id`)
    ON UPDATE RESTRICT ON DELETE RESTRICT,
  CONSTRAINT `fk_translations_component` FOREIGN KEY (`component_id`) REFERENCES `kelmo_components` (`id`)
    ON UPDATE RESTRICT ON DELETE RESTRICT
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The shop's product texts, one row per product, shop and shop language.
CREATE TABLE IF NOT EXISTS `ps_product_lang` (
  `id_product` INT UNSIGNED NOT NULL,
  `id_shop` INT UNSIGNED NOT NULL DEFAULT 1,
  `id_lang` INT UNSIGNED NOT NULL,
  `description` TEXT NOT NULL,
  `description_short` TEXT NOT NULL,
  `link_rewrite` VARCHAR(128) NOT NULL DEFAULT '',
  `meta_description` VARCHAR(512) NOT NULL DEFAULT '',
  `meta_keywords` VARCHAR(255) NOT NULL DEFAULT '',
  `meta_title` VARCHAR(128) NOT NULL DEFAULT '',
  `name` VARCHAR(128) NOT NULL DEFAULT '',
  `available_now` VARCHAR(255) NOT NULL DEFAULT '',
  `available_later` VARCHAR(255) NOT NULL DEFAULT '',
  `delivery_in_stock` VARCHAR(255) NOT NULL DEFAULT '',
  `delivery_out_stock` VARCHAR(255) NOT NULL DEFAULT '',
  `usage` TEXT NOT NULL,
  PRIMARY KEY (`id_product`, `id_shop`, `id_lang`),
  KEY `id_lang` (`id_lang`),
  KEY `name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Mails waiting to be sent, written in the transaction of the request that causes them; the
-- server also brings this table in line itself at start.
CREATE TABLE IF NOT EXISTS `kelmo_mail_outbox` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `kind` VARCHAR(32) NOT NULL,
  `recipient` VARCHAR(255) NOT NULL,
  `subject` TEXT NOT NULL,
  `body` MEDIUMTEXT NOT NULL,
  `due_at` DATETIME(3) NOT NULL,
  `valid_until` DATETIME(3) NOT NULL,
  `attempts` INT UNSIGNED NOT NULL DEFAULT 0,
  `last_error` VARCHAR(1000) NOT NULL DEFAULT '',
  `lease_owner` VARCHAR(64) NOT NULL DEFAULT '',
  `lease_until` DATETIME(3) NULL DEFAULT NULL,
  `attempted_at` DATETIME(3) NULL DEFAULT NULL,
  `sent_at` DATETIME(3) NULL DEFAULT NULL,
  `given_up_at` DATETIME(3) NULL DEFAULT NULL,
  `created_at` DATETIME(3) NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_kelmo_mail_outbox_due` (`sent_at`, `given_up_at`, `due_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Attempts of the throttled account operations (sign-in, registration, reset and verification
-- mails), one row per action and account or client address, stored as the SHA-256 of the two;
-- shared by every instance. The server also brings this table in line itself at start.
CREATE TABLE IF NOT EXISTS `kelmo_auth_throttle` (
  `key_hash` VARCHAR(64) NOT NULL,
  `attempts` INT UNSIGNED NOT NULL DEFAULT 0,
  `window_ends` DATETIME(3) NOT NULL,
  PRIMARY KEY (`key_hash`),
  KEY `idx_kelmo_auth_throttle_window_ends` (`window_ends`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- States of started Google sign-ins (their SHA-256), each taken once by its callback; brought in
-- line at start too.
CREATE TABLE IF NOT EXISTS `kelmo_oauth_states` (
  `state_hash` VARCHAR(64) NOT NULL,
  `expires_at` DATETIME(3) NOT NULL,
  PRIMARY KEY (`state_hash`),
  KEY `idx_kelmo_oauth_states_expires_at` (`expires_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Refresh tokens rotated away, by the family (the sign-in) they came from, kept until their own
-- expiry: one presented again revokes its family. Brought in line at start with the refresh-token
-- table.
CREATE TABLE IF NOT EXISTS `kelmo_refresh_families` (
  `token_hash` VARCHAR(64) NOT NULL,
  `family_id` VARCHAR(32) NOT NULL,
  `customer_id` BIGINT UNSIGNED NOT NULL,
  `expires_at` DATETIME(3) NOT NULL,
  `rotated_at` DATETIME(3) NOT NULL,
  PRIMARY KEY (`token_hash`),
  KEY `idx_kelmo_refresh_families_expires_at` (`expires_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Translation jobs: a customer's request, its items (one product into one language, taken under
-- a lease by one instance at a time), the drafts they leave for review, and the translation memory.
CREATE TABLE IF NOT EXISTS `kelmo_translation_jobs` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `customer_id` BIGINT UNSIGNED NOT NULL,
  `shop_id` BIGINT UNSIGNED NOT NULL,
  `from_lang_id` BIGINT UNSIGNED NOT NULL,
  `to_lang_ids` VARCHAR(255) NOT NULL,
  `filter` TEXT NOT NULL,
  `cancelled_at` DATETIME(3) NULL DEFAULT NULL,
  `created_at` DATETIME(3) NOT NULL,
  `updated_at` DATETIME(3) NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_kelmo_translation_jobs_customer` (`customer_id`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `kelmo_translation_job_items` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `job_id` BIGINT UNSIGNED NOT NULL,
  `product_id` BIGINT UNSIGNED NOT NULL,
  `to_lang_id` BIGINT UNSIGNED NOT NULL,
  `state` VARCHAR(16) NOT NULL,
  `attempts` INT UNSIGNED NOT NULL DEFAULT 0,
  `error_key` VARCHAR(128) NOT NULL DEFAULT '',
  `memory_fields` VARCHAR(255) NOT NULL DEFAULT '',
  `input_tokens` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `output_tokens` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `lease_owner` VARCHAR(64) NOT NULL DEFAULT '',
  `lease_until` DATETIME(3) NULL DEFAULT NULL,
  `created_at` DATETIME(3) NOT NULL,
  `updated_at` DATETIME(3) NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_kelmo_translation_job_items_key` (`job_id`, `product_id`, `to_lang_id`),
  KEY `idx_kelmo_translation_job_items_due` (`state`, `lease_until`),
  KEY `idx_kelmo_translation_job_items_job` (`job_id`, `state`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `kelmo_translation_drafts` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `job_id` BIGINT UNSIGNED NOT NULL,
  `item_id` BIGINT UNSIGNED NOT NULL,
  `product_id` BIGINT UNSIGNED NOT NULL,
  `shop_id` BIGINT UNSIGNED NOT NULL,
  `from_lang_id` BIGINT UNSIGNED NOT NULL,
  `to_lang_id` BIGINT UNSIGNED NOT NULL,
  `texts` MEDIUMTEXT NOT NULL,
  `memory_fields` VARCHAR(255) NOT NULL DEFAULT '',
  `source_digest` CHAR(64) NOT NULL,
  `state` VARCHAR(16) NOT NULL,
  `decided_by` BIGINT UNSIGNED NULL DEFAULT NULL,
  `decided_at` DATETIME(3) NULL DEFAULT NULL,
  `created_at` DATETIME(3) NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_kelmo_translation_drafts_key` (`job_id`, `product_id`, `to_lang_id`),
  KEY `idx_kelmo_translation_drafts_product` (`product_id`, `to_lang_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `kelmo_translation_memory` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `from_lang_id` BIGINT UNSIGNED NOT NULL,
  `to_lang_id` BIGINT UNSIGNED NOT NULL,
  `digest` CHAR(64) NOT NULL,
  `translated` MEDIUMTEXT NOT NULL,
  `origin` VARCHAR(16) NOT NULL,
  `updated_at` DATETIME(3) NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_kelmo_translation_memory_key` (`from_lang_id`, `to_lang_id`, `digest`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Earlier texts of the shop's product rows, kept by every save through our routes in the
-- transaction of the save; the server also brings this table in line itself at start.
CREATE TABLE IF NOT EXISTS `kelmo_product_revisions` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `id_product` INT UNSIGNED NOT NULL,
  `id_shop` INT UNSIGNED NOT NULL,
  `id_lang` INT UNSIGNED NOT NULL,
  `customer_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `route` VARCHAR(16) NOT NULL,
  `created_at` DATETIME(3) NOT NULL,
  `description` MEDIUMTEXT NOT NULL,
  `description_short` MEDIUMTEXT NOT NULL,
  `link_rewrite` VARCHAR(128) NOT NULL DEFAULT '',
  `meta_description` VARCHAR(512) NOT NULL DEFAULT '',
  `meta_keywords` VARCHAR(255) NOT NULL DEFAULT '',
  `meta_title` VARCHAR(128) NOT NULL DEFAULT '',
  `name` VARCHAR(128) NOT NULL DEFAULT '',
  `available_now` VARCHAR(255) NOT NULL DEFAULT '',
  `available_later` VARCHAR(255) NOT NULL DEFAULT '',
  `delivery_in_stock` VARCHAR(255) NOT NULL DEFAULT '',
  `delivery_out_stock` VARCHAR(255) NOT NULL DEFAULT '',
  `usage` MEDIUMTEXT NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_kelmo_product_revisions_row` (`id_product`, `id_shop`, `id_lang`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Where a translated row came from: its source language and the digest of the source's
-- translated fields when it was translated. Brought in line at start too.
CREATE TABLE IF NOT EXISTS `kelmo_product_provenance` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `id_product` INT UNSIGNED NOT NULL,
  `id_shop` INT UNSIGNED NOT NULL,
  `id_lang` INT UNSIGNED NOT NULL,
  `source_lang_id` INT UNSIGNED NOT NULL,
  `source_digest` CHAR(64) NOT NULL,
  `customer_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `updated_at` DATETIME(3) NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_kelmo_product_provenance_row` (`id_product`, `id_shop`, `id_lang`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- One line per product and shop for the product list: its languages, the outdated ones and its
-- folded names; kept in step by every save through our routes and made again from
-- ps_product_lang at start. The key is id_shop * 2^32 + id_product; generation is the change that
-- wrote the line last (a product without rows keeps an empty line). Brought in line at start too.
CREATE TABLE IF NOT EXISTS `kelmo_catalogue_products` (
  `shop_product` BIGINT UNSIGNED NOT NULL,
  `id_shop` INT UNSIGNED NOT NULL,
  `id_product` INT UNSIGNED NOT NULL,
  `langs` VARCHAR(1000) NOT NULL DEFAULT ',',
  `outdated` VARCHAR(1000) NOT NULL DEFAULT ',',
  `search_key` TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `generation` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`shop_product`),
  KEY `idx_kelmo_catalogue_products_generation` (`generation`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The generation of the last change of any catalogue line (one row, id 1): every transaction
-- that changes lines takes the next one first and holds the row until it commits, so that each
-- server's in-memory copy of the lines catches up by reading the lines of the generations after
-- its own. Brought in line at start too.
CREATE TABLE IF NOT EXISTS `kelmo_catalogue_state` (
  `id` INT UNSIGNED NOT NULL,
  `generation` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
