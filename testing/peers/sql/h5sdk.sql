-- Payment bills of the games, read by the fish ranking report.
CREATE DATABASE IF NOT EXISTS h5sdk DEFAULT CHARACTER SET utf8mb4;

CREATE TABLE IF NOT EXISTS h5sdk.t_diamond_bill (
  id         BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  user_id    BIGINT NOT NULL,
  app_id     BIGINT NOT NULL,
  total_fee  BIGINT NOT NULL DEFAULT 0,
  status     TINYINT NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  KEY idx_updated (updated_at)
) ENGINE = InnoDB;
